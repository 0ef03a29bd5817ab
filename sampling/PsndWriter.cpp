#include "sampling/PsndWriter.h"

namespace sv::psnd
{
Result write(const std::string&, const std::string&, const sv::nsmp::SampleSound&, const ExportOptions&)
{
    Result r;
    r.error = "Error al escribir el archivo.";
    return r;
}

Result estimate(const sv::nsmp::SampleSound&, const ExportOptions&)
{
    Result r;
    r.error = "No hay nada que exportar.";
    return r;
}

uint32_t crc32(const void*, std::size_t, uint32_t previous) noexcept { return previous; }

std::vector<float> makeKernel(double) { return std::vector<float>(513 * 64, 0.0f); }

std::vector<float> resample(const std::vector<float>& input, double, double, const std::vector<float>&, int, int)
{
    return input;
}
} // namespace sv::psnd
