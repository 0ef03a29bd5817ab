#pragma once

#include "formats/npno/PianoSound.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sv::test
{
/** One stroke decoded by the plain scalar decoder that the reader's decoder must match bit for
    bit: the samples (peak-normalised, interleaved) or, when the stroke does not decode, its
    message ("golpe <index>: ..."), the text the reader puts after "El piano está dañado: ". */
struct ReferenceStroke
{
    std::vector<int16_t> samples;
    std::string message;
};

/** Decodes stroke `s` of a piano with `channels` channels and blocks of `blockWords` words from
    the file bytes `data`. */
ReferenceStroke referenceDecodeStroke(const uint8_t* data, int64_t length, int channels, int64_t blockWords,
                                      const npno::Stroke& s);

/** The scalar normalisation: lround(y * 32767.0 / peak) for each value (peak > 0). */
void referenceNormalise(const int32_t* in, int16_t* out, size_t count, uint32_t peak);
} // namespace sv::test
