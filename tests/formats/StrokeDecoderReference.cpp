// The stroke decoder as it was before it was made fast, kept word for word (one stroke, one
// thread) as the reference its replacement is compared with.
#include "tests/formats/StrokeDecoderReference.h"

#include "formats/npno/PianoReader.h"

#include <algorithm>
#include <climits>

namespace sv::test
{
namespace
{
// Read in place of the next two input bytes once `in` reaches `end`, so a block whose payload runs
// out feeds zero bits instead of reading past it.
constexpr uint8_t kZeroWord[2] = {0, 0};

// Unpacks `frames` frames of `Channels` interleaved residuals, each `width` bits, taken low bits
// first from big-endian 16-bit words. Each residual becomes a sample by adding the `Order`
// predictor coefficients times that channel's last outputs. All sums are uint32, so overflow wraps
// modulo 2^32. `history` carries those outputs into and out of the block. The result is the larger
// of `peak` and every sample's magnitude.
template <int Order, int Channels, bool Wide>
uint32_t decodeBlock(const uint8_t* in, int64_t words, int width, int64_t frames, int32_t* out,
                     uint32_t (&history)[2][4], uint32_t peak) noexcept
{
    constexpr const int32_t* k = npno::kPredictors[Order];
    const uint8_t* const end = in + 2 * words;
    const uint64_t mask = (uint64_t {1} << width) - 1;
    const int signShift = 32 - width;
    uint64_t bitBuffer = 0;
    int bitsHeld = 0;

    uint32_t h[Channels][4];
    for (int ch = 0; ch < Channels; ++ch)
        for (int i = 0; i < 4; ++i)
            h[ch][i] = history[ch][i];

    auto take = [&]() {
        // Branch-free refill: `need` is 1 only while fewer than `width` bits are held; otherwise
        // the word is masked to zero and `in` stays put. With width 20 and nothing held, the first
        // call gives 16 bits and the Wide second call 32.
        const uint32_t need = bitsHeld < width ? 1u : 0u;
        const uint8_t* p = in < end ? in : kZeroWord;
        const uint32_t word = ((uint32_t(p[0]) << 8) | p[1]) & (0u - need);
        bitBuffer |= uint64_t(word) << bitsHeld;
        in += 2 * need;
        bitsHeld += 16 * int(need);
    };

    for (int64_t f = 0; f < frames; ++f)
    {
        for (int ch = 0; ch < Channels; ++ch)
        {
            take();
            if constexpr (Wide)
                take();
            const auto raw = uint32_t(bitBuffer & mask);
            bitBuffer >>= width;
            bitsHeld -= width;

            // Sign-extends the residual: the left shift puts its top bit at bit 31 and the
            // arithmetic shift brings it back, so with width 4 a raw 0xF becomes -1.
            auto y = uint32_t(int32_t(raw << signShift) >> signShift);
            if constexpr (Order >= 1)
                y += uint32_t(k[0]) * h[ch][0];
            if constexpr (Order >= 2)
                y += uint32_t(k[1]) * h[ch][1];
            if constexpr (Order >= 3)
                y += uint32_t(k[2]) * h[ch][2];
            if constexpr (Order >= 4)
                y += uint32_t(k[3]) * h[ch][3];
            h[ch][3] = h[ch][2];
            h[ch][2] = h[ch][1];
            h[ch][1] = h[ch][0];
            h[ch][0] = y;

            *out++ = int32_t(y);
            // Magnitude without a branch: `sign` is all ones for a negative y and (y ^ sign) -
            // sign negates it, so -5 gives 5 and INT32_MIN gives 2^31 as unsigned.
            const uint32_t sign = 0u - (y >> 31);
            peak = std::max(peak, (y ^ sign) - sign);
        }
    }

    for (int ch = 0; ch < Channels; ++ch)
        for (int i = 0; i < 4; ++i)
            history[ch][i] = h[ch][i];
    return peak;
}

using BlockDecoder = uint32_t (*)(const uint8_t*, int64_t, int, int64_t, int32_t*, uint32_t (&)[2][4], uint32_t);

template <int Order>
constexpr BlockDecoder blockDecoder(int channels, bool wide)
{
    if (channels == 1)
        return wide ? decodeBlock<Order, 1, true> : decodeBlock<Order, 1, false>;
    return wide ? decodeBlock<Order, 2, true> : decodeBlock<Order, 2, false>;
}

BlockDecoder blockDecoder(int order, int channels, int width) noexcept
{
    // A width above 16 can need two words for one residual, so it selects the variant that refills
    // twice. Orders 4 and up share the order-4 decoder, and any channel count but 1 uses the
    // two-channel one.
    const bool wide = width > 16;
    switch (order)
    {
        case 0: return blockDecoder<0>(channels, wide);
        case 1: return blockDecoder<1>(channels, wide);
        case 2: return blockDecoder<2>(channels, wide);
        case 3: return blockDecoder<3>(channels, wide);
        default: return blockDecoder<4>(channels, wide);
    }
}

void normalise(const int32_t* in, int16_t* out, size_t count, uint32_t peak) noexcept
{
    referenceNormalise(in, out, count, peak);
}
} // namespace

// Rounds half away from zero by truncating and then stepping by the fraction's sign: in 1 with
// peak 2 gives 16383.5, so 16384, and in -1 gives -16384.
void referenceNormalise(const int32_t* in, int16_t* out, size_t count, uint32_t peak)
{
    const double divisor = double(peak);
    for (size_t i = 0; i < count; ++i)
    {
        const double v = double(in[i]) * 32767.0 / divisor;
        const auto whole = int32_t(v);
        const double fraction = v - double(whole);
        out[i] = int16_t(whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0));
    }
}

ReferenceStroke referenceDecodeStroke(const uint8_t* data, int64_t length, int channels, int64_t blockWords,
                                      const npno::Stroke& s)
{
    ReferenceStroke result;
    const int c = channels;
    const int64_t d = blockWords;
    const int64_t frames = s.frames;
    const int64_t blocks = s.blocks;
    const auto offset = int64_t(s.offset);
    // A block is `d` words; its header sits in byte 1, and the other d - 1 words are payload. With
    // d 512, 2 channels and width 16, m is 8176 / 32 = 255, so the block yields 191 frames.
    const int64_t payloadBits = 16 * d - 16;
    const std::string name = "golpe " + std::to_string(s.index) + ": ";

    // Refuses a stroke whose frames could not fit even at width 1, whose blocks reach past
    // `length`, or whose sample count overflows int32.
    if (blocks * (payloadBits / c - 64) < frames || offset + 2 * d * blocks > length || frames * c > INT32_MAX)
    {
        result.message = name + "no cabe en sus bloques";
        return result;
    }

    std::vector<int32_t> scratch(size_t(frames * c), 0);
    uint32_t history[2][4] = {};
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4; ++i)
            history[ch][i] = uint32_t(s.history[ch][i]);

    uint32_t peak = 0;
    int64_t decoded = 0;
    for (int64_t j = 0; j < blocks; ++j)
    {
        const uint8_t* block = data + offset + 2 * d * j;
        const int header = block[1];
        // A header above 159 would give an order above 4, and a multiple of 32 would give width 0.
        if (header > 159 || header % 32 == 0)
        {
            result.message = name + "cabecera de bloque inválida";
            return result;
        }
        const int width = header % 32;
        const int order = header / 32;
        const int64_t m = payloadBits / (int64_t(width) * c);
        // Blocks with at most 64 slots per channel contribute no frames and are not decoded.
        if (m <= 64)
            continue;
        const int64_t blockFrames = m - 64;
        if (decoded + blockFrames > frames)
        {
            result.message = name + "más tramas que el directorio";
            return result;
        }
        peak = blockDecoder(order, c, width)(block + 2, d - 1, width, blockFrames, scratch.data() + decoded * c,
                                             history, peak);
        decoded += blockFrames;
    }
    if (decoded != frames)
    {
        result.message = name + std::to_string(uint64_t(decoded)) + " tramas, el directorio dice " + std::to_string(s.frames);
        return result;
    }

    result.samples.resize(scratch.size());
    // With peak 0 every sample is already zero from resize, and dividing by it is avoided.
    if (peak > 0)
        normalise(scratch.data(), result.samples.data(), scratch.size(), peak);
    return result;
}
} // namespace sv::test
