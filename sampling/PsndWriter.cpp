/*
 * Converts a SampleSound into a .psnd file, or estimates the RAM such a file would need. write
 * checks the counts and every stroke, then writes zeros where the header and tables go. Each
 * stroke is then scaled to one common peak, resampled channel by channel with a polyphase
 * windowed-sinc kernel, trimmed at its loop or at its last loud window, faded, turned into 16-bit
 * PCM and streamed to a ".part" file, and its sample record is filled in memory. The zone table,
 * an optional MDOX block and the header with its CRCs follow; the header is then rewritten at
 * offset 0 and the file renamed over the target. estimate repeats the trim arithmetic at 48 kHz
 * without resampling, and both poll the cancel flag between long steps.
 */
#include "sampling/PsndWriter.h"

#include "formats/io/FileUtils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace sv::psnd
{
namespace
{
// Each output frame picks row floor(frac*512) and blends it with the next row, so row 512 closes
// the last interval.
constexpr int kPhases = 512;         // kernel phases per input frame (513 rows with the closing one)
// At phase 0 the kernel's t is j - 31, so tap 31 sits on floor(pos) and the taps reach 31 frames
// back and 32 ahead.
constexpr int kTaps = 64;            // taps per phase, centred on tap 31
// Record sizes match the highest offsets written below: the header ends with the field at 156, a
// zone record with the float at 52, a sample record with the CRC at 24.
constexpr uint32_t kHeaderBytes = 160;
constexpr uint32_t kZoneBytes = 56;
constexpr uint32_t kSampleBytes = 32;
constexpr uint32_t kMdoxHeadBytes = 16;
constexpr uint32_t kMdoxZoneBytes = 16;
// Limits zones and strokes alike, so both fit the uint32 counts and int stroke indices used later.
constexpr int kMaxCount = 65536;
constexpr double kMinStrokeRate = 1000.0;
constexpr double kMaxStrokeRate = 384000.0;
// A resampled length must fit both int32 and the uint32 frame field of a sample record.
constexpr double kMaxFrames = 2147483647.0; // frames of one resampled stroke
constexpr float kTargetPeak = 0.891f;       // the loudest value of the instrument after scaling
constexpr std::size_t kChunkBytes = std::size_t(1) << 20; // output written between two looks at the cancel flag
constexpr std::size_t kPollValues = std::size_t(1) << 18; // input values scanned between two looks

// A null flag never stops anything; relaxed order is enough because only the flag's own value is
// read.
bool stopped(const std::atomic<bool>* cancel) noexcept
{
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Entry i is byte i after eight LSB-first shift-and-reduce steps; crc32 then consumes one byte per
// table lookup.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

/** Rounds to the nearest integer, halves away from zero, limited to [lo, hi]. */
int64_t roundClamp(double x, int64_t lo, int64_t hi)
{
    // x == x is false only for NaN, which maps to lo.
    if (!(x == x))
        return lo;
    const double r = std::round(x);
    // The bounds are compared as doubles before the cast, so an out-of-range value is never
    // converted to int64_t.
    if (r <= double(lo))
        return lo;
    if (r >= double(hi))
        return hi;
    return int64_t(r);
}

// Keys and velocities are stored as single bytes in 0..127.
uint8_t clampByte(int v) { return uint8_t(std::clamp(v, 0, 127)); }

// These writers emit little-endian bytes whatever the host's byte order is.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void putFloat(uint8_t* p, float v)
{
    uint32_t bits = 0;
    // memcpy reinterprets the float's bits without breaking aliasing rules.
    std::memcpy(&bits, &v, 4);
    put32(p, bits);
}

// Zero or negative channel counts are read as mono.
int channelsOf(const sv::nsmp::SampleSound::Stroke& st) { return st.channels < 2 ? 1 : st.channels; }

/** Checks what would otherwise turn into undefined arithmetic or an allocation without bound:
    the stroke's rate, the size of its data and the length it reaches at `outputRate`. Returns
    an empty string when the stroke can be converted. */
std::string checkStroke(const sv::nsmp::SampleSound::Stroke& st, std::size_t index, double outputRate)
{
    const std::string number = std::to_string(index);
    // The negated test also rejects a NaN rate.
    if (!(st.sampleRate >= kMinStrokeRate && st.sampleRate <= kMaxStrokeRate))
        return "La muestra " + number + " tiene una frecuencia de muestreo fuera de rango (1000..384000 Hz).";
    // The product is taken in int64 so frames times channels cannot overflow int.
    const int64_t expected = int64_t(st.frames) * int64_t(channelsOf(st));
    if (st.frames < 0 || expected != int64_t(st.data.size()))
        return "Los datos de la muestra " + number + " no cuadran con su número de frames y canales.";
    // Rates within 0.5 Hz count as equal, the same test resample uses. Otherwise 44100 frames at
    // 44100 Hz into 48000 Hz give floor(48000.0) = 48000 frames.
    const double frames = std::abs(st.sampleRate - outputRate) < 0.5
                              ? double(st.frames)
                              : std::floor(double(st.frames) * (outputRate / st.sampleRate));
    if (!(frames <= kMaxFrames))
        return "La muestra " + number + " sería demasiado larga a la frecuencia de salida.";
    return {};
}

/** The instrument's scale factor: maps the largest absolute value to kTargetPeak. Stops
    early (with a meaningless factor) when `cancel` becomes true; the caller checks it. */
float scaleFor(const sv::nsmp::SampleSound& sound, const std::atomic<bool>* cancel)
{
    // The peak is kept as an int so that -32768 can yield a magnitude of 32768.
    int peak = 0;
    for (const auto& st : sound.strokes)
        for (std::size_t at = 0; at < st.data.size(); at += kPollValues)
        {
            if (stopped(cancel))
                return 1.0f;
            const std::size_t end = std::min(st.data.size(), at + kPollValues);
            for (std::size_t i = at; i < end; ++i)
            {
                const int16_t v = st.data[i];
                peak = std::max(peak, v < 0 ? -int(v) : int(v));
            }
        }
    // The floor of 1e-6 keeps an all-silent sound from dividing by zero.
    const float peakLevel = std::max(float(peak) * (1.0f / 32768.0f), 1e-6f);
    // The factor folds int16-to-float conversion into the gain. A peak of 16384 gives a level of
    // 0.5, so s = (0.891 / 0.5) / 32768, and 16384 * s = 0.891.
    return (kTargetPeak / peakLevel) * (1.0f / 32768.0f);
}

float thresholdFor(double trimDb)
{
    // The trim is relative to the scaled peak: -70 dB gives 10^-3.5 * 0.891 ≈ 0.000282. Zero or
    // positive trims give 0, which callers read as "no trim".
    return trimDb < 0.0 ? float(std::pow(10.0, trimDb / 20.0)) * kTargetPeak : 0.0f;
}

/** End of the last window of `window` frames louder (RMS over all channels) than `thr`;
    0 when none is. `level(c, j)` gives the scaled value of channel c at frame j. Stops early
    when `cancel` becomes true; the caller checks it. */
template <typename Level>
int64_t lastLoudEnd(int64_t frames, int channels, int64_t window, float thr, Level level,
                    const std::atomic<bool>* cancel)
{
    // Windows do not overlap and start at frame 0; a trailing part shorter than `window` is never
    // measured, so it cannot move `end`.
    int64_t end = 0;
    const double count = double(window) * double(channels);
    int64_t scanned = 0;
    for (int64_t start = 0; start + window <= frames; start += window)
    {
        // Polling is paced by values read, so wide or narrow windows alike check about every
        // kPollValues values.
        scanned += window * channels;
        if (scanned >= int64_t(kPollValues))
        {
            scanned = 0;
            if (stopped(cancel))
                return end;
        }
        double sum = 0.0;
        for (int c = 0; c < channels; ++c)
            for (int64_t j = start; j < start + window; ++j)
            {
                const double x = level(c, j);
                sum += x * x;
            }
        // The RMS divides by window times channels values: a 480-frame stereo window averages 960
        // squares.
        if (std::sqrt(sum / count) > double(thr))
            end = start + window;
    }
    return end;
}

// Clamping happens before scaling, so the int16 conversion never overflows: 1.0 gives 32767 and
// -1.0 gives -32768.
int16_t toPcm(float x)
{
    if (x < -1.0f)
        return -32768;
    if (x > 32767.0f / 32768.0f)
        return 32767;
    return int16_t(std::round(double(x) * 32768.0));
}

/** The ".part" file under construction; removes it unless released. A failed open, write,
    seek or close keeps the system's error number for the message. */
class PartFile
{
public:
    // Writing goes to target + ".part", so the target is untouched until moveTo. errno is cleared
    // first so a stale value is never reported.
    explicit PartFile(const std::string& target) : path(sv::io::pathFromUtf8(target + ".part"))
    {
        errno = 0;
        file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            systemError = errno;
    }
    ~PartFile() { discard(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool isOpen() const { return file != nullptr; }
    /** The system's error number of the last failure, 0 when it gave none. */
    int lastError() const { return systemError; }
    bool put(const void* data, std::size_t bytes)
    {
        errno = 0;
        // A zero-byte put succeeds without calling fwrite.
        if (bytes == 0 || std::fwrite(data, 1, bytes, file) == bytes)
            return true;
        systemError = errno;
        return false;
    }
    enum class Outcome
    {
        written,
        shortWrite,
        cancelled
    };
    /** Writes in chunks of at most kChunkBytes, looking at `cancel` before each. */
    Outcome put(const void* data, std::size_t bytes, const std::atomic<bool>* cancel)
    {
        // Cancel is checked before each chunk, so a stop costs at most one more kChunkBytes write.
        const auto* p = static_cast<const uint8_t*>(data);
        for (std::size_t at = 0; at < bytes; at += kChunkBytes)
        {
            if (stopped(cancel))
                return Outcome::cancelled;
            if (!put(p + at, std::min(kChunkBytes, bytes - at)))
                return Outcome::shortWrite;
        }
        return Outcome::written;
    }
    /** Back to the start; the buffered data is written out first. */
    bool rewind()
    {
        errno = 0;
        if (std::fseek(file, 0, SEEK_SET) == 0)
            return true;
        systemError = errno;
        return false;
    }
    bool close()
    {
        errno = 0;
        // The flush result is checked on its own so the first failure's errno is kept; a close
        // error is recorded only when the flush worked.
        const bool flushed = std::fflush(file) == 0;
        if (!flushed)
            systemError = errno;
        errno = 0;
        const bool closed = std::fclose(file) == 0;
        if (!closed && flushed)
            systemError = errno;
        // The handle is dropped even after a failed close, so discard never closes it twice.
        file = nullptr;
        return flushed && closed;
    }
    /** Moves the finished file over `target`; removes it when that fails. */
    bool moveTo(const std::string& target)
    {
        if (sv::io::renameFile(path, sv::io::pathFromUtf8(target)) != 0)
            return false;
        moved = true;
        return true;
    }

private:
    // Runs from the destructor: the error_code overload of remove reports failure without
    // throwing.
    void discard()
    {
        if (file != nullptr)
            std::fclose(file);
        file = nullptr;
        if (!moved)
        {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }

    std::filesystem::path path;
    std::FILE* file = nullptr;
    bool moved = false;
    int systemError = 0;
};

// Per stroke: whether its loop survived and the loop's start and end in output frames, read later
// by the zone table.
struct SampleInfo
{
    bool looped = false;
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
};

// Only the error text is set; every other field keeps its default.
Result failure(std::string message)
{
    Result r;
    r.error = std::move(message);
    return r;
}

} // namespace

uint32_t crc32(const void* data, std::size_t length, uint32_t previous) noexcept
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Passing an earlier result as `previous` continues the CRC, so crc32(b, crc32(a)) equals the
    // CRC of a followed by b; dataCrc is built this way.
    uint32_t c = ~previous;
    for (std::size_t i = 0; i < length; ++i)
        c = kCrcTable[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

// cutoff is a fraction of the input Nyquist. It scales both the sinc's width and its height, so
// passband gain stays near 1 when the cutoff is lowered for downsampling.
std::vector<float> makeKernel(double cutoff)
{
    constexpr double pi = 3.14159265358979323846;
    // Series for the modified Bessel function I0: the sum over k of ((x/2)^k / k!)^2, with 32
    // terms.
    auto besselI0 = [](double x) {
        double sum = 0.0;
        double term = 1.0; // (x/2)^k / k!
        for (int k = 0; k < 32; ++k)
        {
            if (k > 0)
                term *= (x / 2.0) / double(k);
            sum += term * term;
        }
        return sum;
    };
    std::vector<float> kernel(std::size_t(kPhases + 1) * kTaps);
    for (int p = 0; p <= kPhases; ++p)
        for (int j = 0; j < kTaps; ++j)
        {
            // t is tap j's distance from the fractional position p/512 past the centre tap. Row
            // 512 is row 0 moved one tap, which closes the interpolation.
            const double t = double(j - 31) - double(p) / double(kPhases);
            const double arg = pi * cutoff * t;
            const double sinc = std::abs(t) < 1e-9 ? 1.0 : std::sin(arg) / arg;
            // The window covers |t| < 32 and is zero outside it.
            const double u = t / 32.0;
            const double window = std::abs(u) >= 1.0 ? 0.0 : besselI0(8.6 * std::sqrt(1.0 - u * u)) / 750.4611595631661;
            kernel[std::size_t(p) * kTaps + std::size_t(j)] = float(sinc * cutoff * window);
        }
    return kernel;
}

std::vector<float> resample(const std::vector<float>& input, double fromRate, double toRate,
                            const std::vector<float>& kernel, int loopStart, int loopEnd,
                            const std::atomic<bool>* cancel)
{
    // Equal rates skip filtering: the input is returned as it is.
    if (std::abs(fromRate - toRate) < 0.5)
        return input;
    const double ratio = toRate / fromRate;
    const int64_t n = int64_t(input.size());
    // 1000 frames from 44100 Hz to 48000 Hz give floor(1088.43) = 1088 frames. An unusable length
    // or a short kernel returns an empty vector, which write reports as an empty sample.
    const double length = std::floor(double(n) * ratio);
    if (!(length >= 1.0) || !(length <= kMaxFrames) || kernel.size() < std::size_t(kPhases + 1) * kTaps)
        return {};
    std::vector<float> out(static_cast<std::size_t>(length));
    // The loop is replayed only when it lies wholly inside the input.
    const bool wraps = loopStart >= 0 && loopStart < loopEnd && int64_t(loopEnd) <= n;
    // Past this index the signal is zero, or, with a loop, the loop read again.
    const int64_t readEnd = wraps ? int64_t(loopEnd) : n;
    const int64_t loopLength = wraps ? int64_t(loopEnd - loopStart) : 1;
    const float* in = input.data();
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        // Cancel is checked every 16384 output frames; a stop returns an empty vector.
        if ((i & 16383u) == 0 && stopped(cancel))
            return {};
        // Position 10.3 gives base 10, q = 153.6, phase 153 and f = 0.6. The taps then read input
        // frames -21..42, each coefficient blended 60% toward row 154.
        const double pos = double(i) / ratio;
        const double baseD = std::floor(pos);
        const double frac = pos - baseD;
        const double q = frac * double(kPhases);
        const int phase = std::min(int(q), kPhases - 1);
        const float f = float(q - double(phase));
        const float* k0 = kernel.data() + std::size_t(phase) * kTaps;
        const float* k1 = k0 + kTaps;
        const int64_t first = int64_t(baseD) - 31;
        // Taps before frame 0 or past readEnd are clipped away, so those frames count as zero.
        const int jStart = int(std::clamp<int64_t>(-first, 0, kTaps));
        const int jEnd = int(std::clamp<int64_t>(readEnd - first, 0, kTaps));
        double sum = 0.0;
        for (int j = jStart; j < jEnd; ++j)
            sum += double(in[first + j]) * double(k0[j] + (k1[j] - k0[j]) * f);
        // Taps past the loop end wrap back into the loop: with loop 100..200, index 205 reads
        // frame 105.
        if (wraps)
            for (int j = std::max(jEnd, jStart); j < kTaps; ++j)
            {
                const int64_t index = loopStart + (first + j - readEnd) % loopLength;
                sum += double(in[index]) * double(k0[j] + (k1[j] - k0[j]) * f);
            }
        out[i] = float(sum);
    }
    return out;
}

Result write(const std::string& path, const std::string& name, const sv::nsmp::SampleSound& sound,
             const ExportOptions& options, const std::atomic<bool>* cancel)
{
    const std::size_t zoneCount = sound.zones.size();
    const std::size_t sampleCount = sound.strokes.size();
    // The counts must fit the format's 1..65536 range before anything is written.
    if (zoneCount < 1 || zoneCount > kMaxCount || sampleCount < 1 || sampleCount > kMaxCount)
        return failure("Número de zonas o muestras fuera del rango de .psnd (1..65536).");
    const uint32_t R = options.sampleRate;
    const double outRate = double(R);
    for (std::size_t i = 0; i < sampleCount; ++i)
        if (auto problem = checkStroke(sound.strokes[i], i, outRate); !problem.empty())
            return failure(std::move(problem));

    const uint32_t Z = uint32_t(zoneCount);
    const uint32_t S = uint32_t(sampleCount);
    // Layout: a 160-byte header, the zone table, the sample table, then sample data from
    // dataOffset, then the optional MDOX block.
    const uint64_t tablesBytes = uint64_t(kZoneBytes) * Z + uint64_t(kSampleBytes) * S;
    const uint64_t dataOffset = kHeaderBytes + tablesBytes;

    if (stopped(cancel))
        return failure(kCancelled);
    PartFile file(path);
    if (!file.isOpen())
        return failure("No se puede escribir " + path + sv::io::writeFailureCause(file.lastError()));
    // Every failure from here on removes the ".part" file as `file` goes. A write the system
    // refused names the file and, when it can, why (a full disk, a read-only disk, ...).
    const auto writeFailure = [&] { return failure(sv::io::saveFailureText(path, file.lastError())); };
    auto putFailure = [&](PartFile::Outcome outcome) {
        return outcome == PartFile::Outcome::cancelled ? failure(kCancelled) : writeFailure();
    };
    // Zeros reserve the header and tables so the data lands at dataOffset. The real tables are
    // filled into `head` in memory and written over the zeros at the end.
    std::vector<uint8_t> head(std::size_t(dataOffset), 0); // header, zone table, sample table
    if (const auto outcome = file.put(head.data(), head.size(), cancel); outcome != PartFile::Outcome::written)
        return putFailure(outcome);

    // One factor for the whole instrument keeps the strokes' relative levels.
    const float s = scaleFor(sound, cancel);
    const float thr = thresholdFor(options.trimDb);

    // The downsampling kernel is rebuilt only when the cutoff changes, so strokes sharing one rate
    // share a kernel: 96000 Hz into 48000 Hz gives ratio 0.5 and cutoff 0.485.
    std::vector<float> upKernel = makeKernel(0.97);
    std::vector<float> downKernel;
    double downCutoff = -1.0;

    uint8_t* sampleTable = head.data() + kHeaderBytes + std::size_t(kZoneBytes) * Z;
    std::vector<SampleInfo> infos(sampleCount);
    uint64_t offset = 0;
    uint32_t dataCrc = 0;
    uint64_t untrimmed = 0;
    std::vector<std::vector<float>> channels;
    std::vector<uint8_t> bytes; // one sample's 16-bit data, little-endian

    for (std::size_t i = 0; i < sampleCount; ++i)
    {
        if (stopped(cancel))
            return failure(kCancelled);
        const auto& st = sound.strokes[i];
        const int C = channelsOf(st);
        const double ratio = outRate / st.sampleRate;
        const int64_t frames = st.frames;

        // Whether the loop survives is known before resampling, so the resampler can read the
        // loop again past its end, as playback does.
        const int64_t n0 = std::abs(st.sampleRate - outRate) < 0.5 ? frames
                                                                    : int64_t(std::floor(double(frames) * ratio));
        // The loop is mapped to output frames and kept only when it spans more than 16 of them:
        // loop 1000..3000 at 44100 Hz into 48000 Hz becomes 1088..3265.
        bool kept = false;
        int64_t ls = 0, le = 0;
        if (st.loop && st.loopEnd > st.loopStart)
        {
            ls = std::max<int64_t>(0, int64_t(std::round(double(st.loopStart) * ratio)));
            le = std::min<int64_t>(int64_t(std::round(double(st.loopEnd) * ratio)), n0);
            kept = le > ls + 16;
        }
        // resample expects input frames, so it gets the stroke's own loop points, while ls and le
        // are output frames.
        const int wrapStart = kept ? st.loopStart : -1;
        const int wrapEnd = kept ? int(std::min<int64_t>(st.loopEnd, frames)) : -1;

        const std::vector<float>* kernel = &upKernel;
        // A ratio below 1 means downsampling; the lower cutoff filters out content above the new
        // Nyquist.
        if (ratio < 0.999999999)
        {
            const double cutoff = 0.97 * ratio;
            if (downKernel.empty() || std::abs(cutoff - downCutoff) > 1e-6)
            {
                downKernel = makeKernel(cutoff);
                downCutoff = cutoff;
            }
            kernel = &downKernel;
        }

        // Channels are deinterleaved one at a time into the reused `source`, scaled by s before
        // resampling.
        channels.assign(std::size_t(C), {});
        {
            std::vector<float> source(static_cast<std::size_t>(frames));
            for (int c = 0; c < C; ++c)
            {
                for (int64_t j = 0; j < frames; ++j)
                    source[std::size_t(j)] = float(st.data[std::size_t(j * C + c)]) * s;
                channels[std::size_t(c)] = resample(source, st.sampleRate, outRate, *kernel, wrapStart, wrapEnd, cancel);
                if (stopped(cancel))
                    return failure(kCancelled);
            }
        }
        const int64_t n = int64_t(channels[0].size());
        // resample returns an empty vector for a length it cannot make, which ends the export
        // here.
        if (n == 0)
            return failure("Muestra vacía (" + std::to_string(i) + ").");

        // A kept loop keeps 8 frames past its end. Otherwise the stroke ends 50 ms after its last
        // loud window: at 48000 Hz the windows are 480 frames and the tail 2400.
        int64_t L = n;
        if (kept)
            L = le + 8;
        else if (thr > 0.0f)
        {
            const int64_t W = std::max<int64_t>(R / 100, 64);
            const int64_t E = lastLoudEnd(
                n, C, W, thr, [&](int c, int64_t j) { return channels[std::size_t(c)][std::size_t(j)]; }, cancel);
            if (stopped(cancel))
                return failure(kCancelled);
            L = E + R / 20;
        }
        // The length is held in 1..n.
        L = std::max<int64_t>(std::min(L, n), 1);

        if (L < n)
        {
            for (auto& ch : channels)
                ch.resize(std::size_t(L));
            // Only a trimmed, unlooped stroke fades, linearly over 10 ms or L frames if fewer:
            // with F = 480, frame L-480 is scaled by 479/480 and the last frame by 0.
            if (!kept && R >= 100)
            {
                const int64_t F = std::min<int64_t>(R / 100, L);
                for (auto& ch : channels)
                    for (int64_t j = 0; j < F; ++j)
                        ch[std::size_t(L - F + j)] *= float(1.0 - double(j + 1) / double(F));
            }
        }

        // Frames are interleaved as little-endian int16, channel by channel within each frame.
        bytes.resize(std::size_t(L) * std::size_t(C) * 2);
        for (int64_t j = 0; j < L; ++j)
            for (int c = 0; c < C; ++c)
                put16(bytes.data() + 2 * std::size_t(j * C + c), uint16_t(toPcm(channels[std::size_t(c)][std::size_t(j)])));
        // The float channels are freed before the next stroke is converted.
        channels.clear();

        const uint32_t sampleCrc = crc32(bytes.data(), bytes.size());
        if (const auto outcome = file.put(bytes.data(), bytes.size(), cancel); outcome != PartFile::Outcome::written)
            return putFailure(outcome);
        dataCrc = crc32(bytes.data(), bytes.size(), dataCrc);

        // Sample record: data offset relative to the data start, frames, channels, rate and the
        // sample's CRC; bytes 12..15 and 28..31 stay zero.
        uint8_t* record = sampleTable + std::size_t(kSampleBytes) * i;
        put64(record + 0, offset);
        put32(record + 8, uint32_t(L));
        put32(record + 16, uint32_t(C));
        put32(record + 20, R);
        put32(record + 24, sampleCrc);

        offset += bytes.size();
        // Each sample is 2*L*C bytes, so the offset is off 4-byte alignment by 0 or 2 bytes. Mono
        // L = 3 gives 6 bytes plus 2 pad bytes, 8 in total; the pad is part of dataCrc.
        if (offset % 4 != 0)
        {
            const uint8_t pad[2] = { 0, 0 };
            if (!file.put(pad, 2))
                return writeFailure();
            dataCrc = crc32(pad, 2, dataCrc);
            offset += 2;
        }
        // The untrimmed figure counts the resampled length n before trimming.
        untrimmed += uint64_t(n) * uint64_t(C) * 2;
        infos[i] = { kept, kept ? uint32_t(ls) : 0u, kept ? uint32_t(le) : 0u };
    }
    const uint64_t D = offset;

    // zoneExtras must be empty or hold one entry per zone.
    if (!options.zoneExtras.empty() && options.zoneExtras.size() != zoneCount)
        return failure("zoneExtras no cuadra con las zonas.");

    uint8_t* zoneTable = head.data() + kHeaderBytes;
    std::vector<uint8_t> mdox(kMdoxHeadBytes + std::size_t(kMdoxZoneBytes) * Z, 0);
    bool needMdox = false;
    const ZoneExtra plain {};
    for (std::size_t z = 0; z < zoneCount; ++z)
    {
        const auto& zone = sound.zones[z];
        const ZoneExtra& e = options.zoneExtras.empty() ? plain : options.zoneExtras[z];
        // An out-of-range stroke index is pulled to the nearest valid stroke.
        const int k = std::clamp(zone.stroke, 0, int(S) - 1);
        const SampleInfo& info = infos[std::size_t(k)];
        const auto& st = sound.strokes[std::size_t(k)];

        uint8_t* rec = zoneTable + std::size_t(kZoneBytes) * z;
        // min and max keep swapped bounds from giving an empty key or velocity range.
        rec[0] = clampByte(std::min(zone.lowKey, zone.highKey));
        rec[1] = clampByte(std::max(zone.lowKey, zone.highKey));
        rec[2] = clampByte(std::min(zone.velLow, zone.velHigh));
        rec[3] = clampByte(std::max(zone.velLow, zone.velHigh));
        rec[4] = clampByte(zone.rootKey);
        rec[14] = e.releaseTrigger ? 1 : 0;
        // The held decay is stored in tenths of a dB, 0..255, only for release-trigger zones: 3.2
        // dB gives 32.
        rec[15] = e.releaseTrigger ? uint8_t(roundClamp(double(e.heldDecayDb) * 10.0, 0, 255)) : 0;
        // Velocity 64 with curve 1 adds 20*log10(127/64) ≈ 5.95 dB to the zone's gain; velocity 0
        // or below adds nothing.
        const double velocityDb = zone.velocity > 0 ? 20.0 * options.velocityCurve * std::log10(127.0 / zone.velocity) : 0.0;
        putFloat(rec + 16, e.gainDb + float(velocityDb));
        put32(rec + 24, uint32_t(k));
        rec[28] = info.looped ? 1 : 0;
        put32(rec + 32, info.loopStart);
        put32(rec + 36, info.loopEnd);
        // The attack is at least 1 ms.
        putFloat(rec + 40, std::max(options.attackSeconds, 0.001f));
        putFloat(rec + 44, 0.0f);
        putFloat(rec + 48, 1.0f);
        // One-shot zones, and unlooped zones of a sound that does not release them on key up, get
        // a 60 s release. A releaseTime of 0 or more overrides it, and the result is held in
        // 0.005..60 s.
        const float base = (zone.oneShot || (!info.looped && !sound.releaseUnloopedOnKeyUp)) ? 60.0f
                                                                                              : options.releaseSeconds;
        const float release = e.releaseTime >= 0.0f ? e.releaseTime : base;
        putFloat(rec + 52, release < 0.005f ? 0.005f : std::min(release, 60.0f));

        // Decays are stored in hundredths, clamped to 16 bits. Any zone with a nonzero held or
        // loop decay makes the whole MDOX block be written.
        const double held = e.decay > 0.0f ? double(e.decay) : st.decay;
        const double heldUnits = std::round(held * 100.0);
        const auto heldValue = uint16_t(roundClamp(held * 100.0, 0, 65535));
        uint16_t loopValue = 0;
        if (info.looped)
        {
            const double ld = e.loopDecay > 0.0f ? double(e.loopDecay) : st.loopDecay;
            loopValue = uint16_t(roundClamp(ld * 100.0, 0, 65535));
        }
        if (heldUnits > 0.0 || loopValue != 0)
            needMdox = true;
        uint8_t* entry = mdox.data() + kMdoxHeadBytes + std::size_t(kMdoxZoneBytes) * z;
        entry[0] = 0xFF;
        entry[6] = 0xFF;
        put16(entry + 12, heldValue);
        put16(entry + 14, loopValue);
    }

    // `total` is the file size; it grows when MDOX is appended after the data.
    uint64_t total = dataOffset + D;
    uint8_t* header = head.data();
    std::memcpy(header, "APNO", 4);
    put32(header + 4, 1);
    put32(header + 8, 0x01020304u);
    put32(header + 12, kHeaderBytes);
    put32(header + 24, R);
    put32(header + 28, Z);
    put32(header + 32, S);
    put32(header + 36, 1);
    put64(header + 40, kHeaderBytes);
    put64(header + 48, kHeaderBytes + uint64_t(kZoneBytes) * Z);
    put64(header + 56, dataOffset);
    put64(header + 64, D);
    // The table CRC is taken only now, after both zone and sample tables are filled.
    put32(header + 72, crc32(head.data() + kHeaderBytes, std::size_t(tablesBytes)));
    put32(header + 76, dataCrc);
    // The name is cut to 63 bytes without splitting a UTF-8 character: with a continuation byte at
    // index 63 the cut moves back to 62. The zero-filled head keeps a terminating zero in the
    // 64-byte field.
    std::size_t cut = std::min<std::size_t>(name.size(), 63);
    if (name.size() > 63)
        while (cut > 0 && (uint8_t(name[cut]) & 0xC0u) == 0x80u)
            --cut;
    std::memcpy(header + 80, name.data(), cut);

    // MDOX follows the sample data; the header records its offset (the size before it), its size
    // and its CRC.
    if (needMdox)
    {
        std::memcpy(mdox.data(), "MDOX", 4);
        put32(mdox.data() + 4, kMdoxHeadBytes);
        put32(mdox.data() + 8, Z);
        put64(header + 144, total);
        put32(header + 152, uint32_t(mdox.size()));
        put32(header + 156, crc32(mdox.data(), mdox.size()));
        if (const auto outcome = file.put(mdox.data(), mdox.size(), cancel); outcome != PartFile::Outcome::written)
            return putFailure(outcome);
        total += mdox.size();
    }
    put64(header + 16, total);

    if (stopped(cancel))
        return failure(kCancelled);
    // The filled header and tables overwrite the zeros written first; a failed seek, write or
    // close removes the .part file.
    if (!file.rewind() || !file.put(head.data(), head.size()) || !file.close())
        return writeFailure();
    if (!file.moveTo(path))
        return failure("No se pudo guardar " + path);

    Result r;
    r.ok = true;
    r.fileBytes = total;
    // RAM is the sample data's size, padding included.
    r.ramBytes = D;
    r.untrimmedBytes = untrimmed;
    r.zones = int32_t(Z);
    r.samples = int32_t(S);
    return r;
}

Result estimate(const sv::nsmp::SampleSound& sound, const ExportOptions& options, const std::atomic<bool>* cancel)
{
    if (sound.strokes.empty() || sound.zones.empty())
        return failure("No hay nada que exportar.");
    // The estimate always uses 48 kHz and works on the original frames, scaling each count by the
    // rate ratio instead of resampling.
    constexpr double outRate = 48000.0;
    for (std::size_t i = 0; i < sound.strokes.size(); ++i)
        if (auto problem = checkStroke(sound.strokes[i], i, outRate); !problem.empty())
            return failure(std::move(problem));

    const float s = scaleFor(sound, cancel);
    const float thr = thresholdFor(options.trimDb);
    Result r;
    for (const auto& st : sound.strokes)
    {
        if (stopped(cancel))
            return failure(kCancelled);
        const int64_t N = st.frames;
        const int C = channelsOf(st);
        const auto r0 = int64_t(st.sampleRate);
        int64_t count = N;
        // A looped stroke keeps 8 frames past its loop end in input frames, whatever the loop's
        // length.
        if (st.loop && st.loopEnd > st.loopStart)
            count = std::min<int64_t>(int64_t(st.loopEnd) + 8, N);
        else if (thr > 0.0f)
        {
            // Window and tail come from the stroke's own rate: 10 ms windows of at least 64
            // frames, plus 50 ms.
            const int64_t W = std::max<int64_t>(r0 / 100, 64);
            const int64_t E = lastLoudEnd(
                N, C, W, thr, [&](int c, int64_t j) { return float(st.data[std::size_t(j * C + c)]) * s; }, cancel);
            count = std::min<int64_t>(E + r0 / 20, N);
        }
        // 2 bytes times channels times the count at 48 kHz: 44100 frames of mono at 44100 Hz give
        // 2 * 48000 = 96000 bytes.
        r.ramBytes += 2 * uint64_t(C) * uint64_t(std::round(double(count) * outRate / st.sampleRate));
        r.untrimmedBytes += 2 * uint64_t(C) * uint64_t(std::round(double(N) * outRate / st.sampleRate));
    }
    if (stopped(cancel))
        return failure(kCancelled);
    r.zones = int32_t(std::min<std::size_t>(sound.zones.size(), std::size_t(std::numeric_limits<int32_t>::max())));
    r.samples = int32_t(std::min<std::size_t>(sound.strokes.size(), std::size_t(std::numeric_limits<int32_t>::max())));
    // The file figure adds the header and table sizes to the estimated sample data.
    r.fileBytes = r.ramBytes + uint64_t(kZoneBytes) * sound.zones.size() + uint64_t(kSampleBytes) * sound.strokes.size() + kHeaderBytes;
    r.ok = true;
    return r;
}
} // namespace sv::psnd
