#include "formats/npno/StrokeDecoder.h"

#include "formats/npno/PianoReader.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sv::npno
{
namespace
{
/** Where a stroke's blocks live and how they are shaped. */
struct Layout
{
    const uint8_t* data;
    int64_t length;
    int channels;
    int64_t blockWords; // d
};

constexpr uint8_t kZeroWord[2] = {0, 0};

/** Decodes `frames` frames of one block's bit stream (starting at its payload, `words` words
    long) with a fixed predictor order and channel count. Samples are w-bit two's complement
    values packed from the least significant bit of each big-endian 16-bit word upwards; the
    predictor and the history run in wrapping 32-bit arithmetic. Returns the largest magnitude
    seen so far (unsigned, since -2^31 can occur).
    The loop has no data-dependent branches: each sample takes one word (two when `Wide`, for
    widths above 16) only if its bits are not yet held, and a word past the block's end is read
    as 0 from elsewhere, so nothing outside the block is touched. */
template <int Order, int Channels, bool Wide>
uint32_t decodeBlock(const uint8_t* in, int64_t words, int width, int64_t frames, int32_t* out,
                     uint32_t (&history)[2][4], uint32_t peak) noexcept
{
    constexpr const int32_t* k = kPredictors[Order];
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

/** Scales decoded values so that `peak` becomes 32767: lround(y * 32767.0 / peak) for each,
    written so that the compiler can vectorise it (truncation, then half away from zero from the
    exact fraction; |y * 32767 / peak| <= 32767, so the fraction is exact). */
void normalise(const int32_t* in, int16_t* out, size_t count, uint32_t peak) noexcept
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

/** Decodes stroke `s` into `audio`. Returns an empty string, or the stroke's message. May
    throw std::bad_alloc / std::length_error; the worker catches them. */
std::string decodeStroke(const Layout& layout, const Stroke& s, std::vector<int32_t>& scratch, StrokeAudio& audio)
{
    const int c = layout.channels;
    const int64_t d = layout.blockWords;
    const int64_t frames = s.frames;
    const int64_t blocks = s.blocks;
    const auto offset = int64_t(s.offset);
    const int64_t payloadBits = 16 * d - 16;
    const std::string name = "golpe " + std::to_string(s.index) + ": ";

    if (blocks * (payloadBits / c - 64) < frames || offset + 2 * d * blocks > layout.length
        || frames * c > INT32_MAX)
        return name + "no cabe en sus bloques";

    scratch.assign(size_t(frames * c), 0);
    uint32_t history[2][4] = {};
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4; ++i)
            history[ch][i] = uint32_t(s.history[ch][i]);

    uint32_t peak = 0;
    int64_t decoded = 0;
    for (int64_t j = 0; j < blocks; ++j)
    {
        const uint8_t* block = layout.data + offset + 2 * d * j;
        const int header = block[1];
        if (header > 159 || header % 32 == 0)
            return name + "cabecera de bloque inválida";
        const int width = header % 32;
        const int order = header / 32;
        const int64_t m = payloadBits / (int64_t(width) * c);
        if (m <= 64)
            continue;
        const int64_t blockFrames = m - 64;
        if (decoded + blockFrames > frames)
            return name + "más tramas que el directorio";
        peak = blockDecoder(order, c, width)(block + 2, d - 1, width, blockFrames, scratch.data() + decoded * c,
                                             history, peak);
        decoded += blockFrames;
    }
    if (decoded != frames)
        return name + std::to_string(uint64_t(decoded)) + " tramas, el directorio dice " + std::to_string(s.frames);

    audio.samples.resize(scratch.size());
    if (peak > 0)
        normalise(scratch.data(), audio.samples.data(), scratch.size(), peak);

    audio.frames = int(frames);
    const int64_t loopEnd = int64_t(s.loopStart) + s.loopLength;
    audio.loop = s.loop && s.loopLength >= 4 && loopEnd <= frames;
    audio.loopStart = int(std::min<int64_t>(s.loopStart, INT_MAX));
    audio.loopEnd = int(std::min<int64_t>(loopEnd, INT_MAX));
    audio.loopDecay = s.loopDecay > 0.0 && s.loopDecay <= 1.0 ? s.loopDecay : 1.0;
    std::copy(std::begin(s.decay), std::end(s.decay), std::begin(audio.decay));
    audio.releaseDb[0] = s.releaseDb[0];
    audio.releaseDb[1] = s.releaseDb[1];
    return {};
}

bool selected(int type, LoadOptions options) noexcept
{
    return type == 0 || (type == 1 && options.decodePedalStrokes) || (type == 2 && options.decodeReleaseStrokes);
}
} // namespace

DecodeResult decodeStrokes(const uint8_t* data, int64_t length, PianoSound& sound, LoadOptions options,
                           std::atomic<float>* progress, std::atomic<bool>* cancel, int workerCount,
                           std::string& message, const ProgressCallback& onProgress)
{
    const Layout layout {data, length, sound.piano.channels, sound.piano.blockWords};
    const auto& strokes = sound.piano.strokes;
    const auto strokeCount = int64_t(strokes.size());

    std::atomic<int64_t> next {0};
    std::atomic<int64_t> finished {0};
    std::atomic<bool> failed {false};
    std::mutex errorMutex;
    std::mutex progressMutex;
    int64_t reported = 0;
    std::string firstError;
    bool firstErrorIsMemory = false;

    auto fail = [&](std::string text, bool memory) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!failed.exchange(true))
        {
            firstError = std::move(text);
            firstErrorIsMemory = memory;
        }
    };

    // Every worker runs this loop; each writes only the audio entries of the strokes it takes.
    // Nothing may escape it: an exception leaving a thread would end the host.
    auto work = [&]() noexcept {
        std::vector<int32_t> scratch;
        for (;;)
        {
            if (failed.load() || (cancel != nullptr && cancel->load()))
                return;
            const int64_t i = next.fetch_add(1);
            if (i >= strokeCount)
                return;

            const Stroke& s = strokes[size_t(i)];
            StrokeAudio& audio = sound.audio[size_t(i)];
            audio.group = s.group;
            audio.type = s.type;
            audio.level = s.level;
            audio.noiseLevelDiff = s.noiseLevelDiff;
            if (selected(s.type, options))
            {
                std::string text;
                try
                {
                    text = decodeStroke(layout, s, scratch, audio);
                }
                catch (const std::exception&)
                {
                    audio.samples = {};
                    scratch = {};
                    fail({}, true);
                    return;
                }
                if (!text.empty())
                {
                    fail(std::move(text), false);
                    return;
                }
            }
            if (progress != nullptr || onProgress)
            {
                // Two workers may finish at once and store out of order; the lock keeps the
                // stored fraction rising, so the last store of a full decode is 1.
                const int64_t done = finished.fetch_add(1) + 1;
                std::lock_guard<std::mutex> lock(progressMutex);
                if (done > reported)
                {
                    reported = done;
                    const auto fraction = float(double(done) / double(strokeCount));
                    if (progress != nullptr)
                        progress->store(fraction);
                    if (onProgress)
                        onProgress(fraction);
                }
            }
        }
    };

    int threads = workerCount > 0 ? workerCount : int(std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u));
    threads = int(std::max<int64_t>(1, std::min<int64_t>(threads, strokeCount)));

    // The calling thread is one of the workers; if the system refuses more threads, the ones
    // that did start (at least this one) finish the job.
    std::vector<std::thread> pool;
    try
    {
        pool.reserve(size_t(threads - 1));
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(work);
    }
    catch (const std::exception&)
    {
    }
    work();
    for (auto& t : pool)
        t.join();

    if (!failed.load())
        return DecodeResult::done;
    if (firstErrorIsMemory)
        return DecodeResult::outOfMemory;
    message = std::move(firstError);
    return DecodeResult::failed;
}
} // namespace sv::npno
