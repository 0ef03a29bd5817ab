#include "formats/npno/StrokeDecoder.h"

#include "formats/npno/PianoReader.h"

#include "simd/Dispatch.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Builds that check memory accesses give each stroke a heap block of its own, so that the
// checker sees each stroke's bounds; the others place all strokes in one block.
#if defined(__SANITIZE_ADDRESS__)
  #define SV_NPNO_MAPPED_BLOCKS 0
#elif defined(__has_feature)
  #if __has_feature(address_sanitizer)
    #define SV_NPNO_MAPPED_BLOCKS 0
  #endif
#endif
#if !defined(SV_NPNO_MAPPED_BLOCKS) && defined(__has_include)
  #if __has_include(<sys/mman.h>)
    #define SV_NPNO_MAPPED_BLOCKS 1
  #endif
#endif
#ifndef SV_NPNO_MAPPED_BLOCKS
  #define SV_NPNO_MAPPED_BLOCKS 0
#endif
#if SV_NPNO_MAPPED_BLOCKS
  #include <sys/mman.h>
#endif

namespace sv::npno
{
namespace
{
/** Where a stroke's blocks live and how they are shaped. */
struct Layout
{
    const ByteSource& source;
    int64_t length;
    int channels;
    int64_t blockWords; // d
};

constexpr std::size_t kHugePage = std::size_t {2} << 20;

/** Memory left unwritten, so that its pages are first touched by the thread that fills them.
    Blocks of 2 MB or more come straight from the system, aligned to and asked for in 2 MB pages
    where the system offers them (one page fault per 2 MB instead of per 4 KB; where it does
    not, they work the same in small pages). Smaller ones come from the heap, which reuses
    memory without returning it to the system on every load. Null when the system refuses a
    large block (or in a build that checks memory accesses, which sees heap blocks only); may
    throw std::bad_alloc for a small one. */
std::shared_ptr<void> uninitialisedBlock(std::size_t bytes)
{
    if (bytes < kHugePage)
        return std::shared_ptr<uint8_t[]>(new uint8_t[std::max<std::size_t>(bytes, 1)]);
#if SV_NPNO_MAPPED_BLOCKS
    if (bytes > SIZE_MAX - 2 * kHugePage)
        return nullptr;
    const std::size_t length = (bytes + kHugePage + 4095) & ~std::size_t {4095};
    // Reserved, not committed: pages count only once a worker writes them, as with memory
    // taken stroke by stroke.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    auto* base = static_cast<uint8_t*>(p);
    uint8_t* first = base + (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
  #ifdef MADV_HUGEPAGE
    // Whole 2 MB pages only: a tail in small pages is not zeroed beyond what it holds.
    ::madvise(first, bytes & ~(kHugePage - 1), MADV_HUGEPAGE); // a hint only
  #endif
    try
    {
        return std::shared_ptr<void>(first, [base, length](void*) { ::munmap(base, length); });
    }
    catch (const std::exception&)
    {
        ::munmap(base, length);
        throw;
    }
#else
    return nullptr;
#endif
}

/** `count` samples that nothing has written yet, in a block of their own. */
StrokeSamples ownSamples(std::size_t count)
{
    std::shared_ptr<int16_t[]> owned(new int16_t[count]);
    int16_t* first = owned.get();
    return StrokeSamples(std::move(owned), first, count);
}

/** A worker's 32-bit decoding buffer, grown when a stroke needs more and never cleared: each
    stroke writes every value it later reads. */
class Scratch
{
public:
    /** Room for `count` values; may throw std::bad_alloc. */
    int32_t* reserve(std::size_t count)
    {
        if (count > capacity)
        {
            block.reset();
            block = uninitialisedBlock(count * sizeof(int32_t));
            if (block == nullptr)
                block = std::shared_ptr<int32_t[]>(new int32_t[count]);
            capacity = count;
        }
        return static_cast<int32_t*>(block.get());
    }

private:
    std::shared_ptr<void> block;
    std::size_t capacity = 0;
};

/** The bits of a block's bit stream from word `word` on, 32 of them or (when `Wide`) 64: the
    big-endian 16-bit words, each in native order, the first in the low bits. */
template <bool Wide>
inline uint64_t streamWindow(const uint8_t* payload, uint64_t word) noexcept
{
    const uint8_t* p = payload + 2 * word;
    if constexpr (std::endian::native == std::endian::little && !Wide)
    {
        uint32_t x;
        std::memcpy(&x, p, 4); // bytes hi0 lo0 hi1 lo1: swapped whole, then the two words turned
        x = __builtin_bswap32(x);
        return (x >> 16) | (x << 16);
    }
    else if constexpr (std::endian::native == std::endian::little)
    {
        uint64_t x;
        std::memcpy(&x, p, 8);
        return ((x >> 8) & 0x00FF00FF00FF00FFu) | ((x & 0x00FF00FF00FF00FFu) << 8);
    }
    else
    {
        uint64_t x = 0;
        for (int i = 0; i < (Wide ? 4 : 2); ++i)
            x |= uint64_t((uint32_t(p[2 * i]) << 8) | p[2 * i + 1]) << (16 * i);
        return x;
    }
}

/** Decodes `frames` frames (at least one) of one block's bit stream (starting at its payload)
    with a fixed predictor order and channel count. Samples are w-bit two's complement values
    packed from the least significant bit of each big-endian 16-bit word upwards; the predictor
    and the history run in wrapping 32-bit arithmetic.
    Each sample is read on its own from the bits at the word it starts in (32 of them hold a
    sample of up to 16 bits at any of its 16 starting bits; `Wide` reads 64 for wider ones), so
    no sample waits for the one before it to be unpacked. A block holds 64 frames (at least 64
    bits) more than it yields, so the last window read ends inside the payload. Only the
    history the order uses is carried through the loop; the rest is taken from the output. */
template <int Order, int Channels, bool Wide>
void decodeBlock(const uint8_t* payload, int width, int64_t frames, int32_t* out, uint32_t (&history)[2][4]) noexcept
{
    constexpr const int32_t* k = kPredictors[Order];
    constexpr int kept = Order > 0 ? Order : 1;
    const uint64_t mask = (uint64_t {1} << width) - 1;
    const uint32_t half = uint32_t {1} << (width - 1); // raw ^ half, less half: the value sign-extended

    uint32_t h[Channels][kept];
    for (int ch = 0; ch < Channels; ++ch)
        for (int i = 0; i < kept; ++i)
            h[ch][i] = history[ch][i];

    int32_t* const first = out;
    uint64_t bit = 0;
    for (int64_t f = 0; f < frames; ++f)
    {
        for (int ch = 0; ch < Channels; ++ch)
        {
            const auto raw = uint32_t((streamWindow<Wide>(payload, bit >> 4) >> (bit & 15)) & mask);
            bit += uint64_t(width);

            auto y = (raw ^ half) - half;
            if constexpr (Order >= 1)
                y += uint32_t(k[0]) * h[ch][0];
            if constexpr (Order >= 2)
                y += uint32_t(k[1]) * h[ch][1];
            if constexpr (Order >= 3)
                y += uint32_t(k[2]) * h[ch][2];
            if constexpr (Order >= 4)
                y += uint32_t(k[3]) * h[ch][3];
            for (int i = kept - 1; i > 0; --i)
                h[ch][i] = h[ch][i - 1];
            h[ch][0] = y;
            *out++ = int32_t(y);
        }
    }

    // The four most recent values per channel: this block's last frames, then the older history.
    for (int ch = 0; ch < Channels; ++ch)
    {
        uint32_t older[4];
        std::copy(std::begin(history[ch]), std::end(history[ch]), older);
        for (int64_t i = 0; i < 4; ++i)
            history[ch][i] = i < frames ? uint32_t(first[(frames - 1 - i) * Channels + ch]) : older[i - frames];
    }
}

using BlockDecoder = void (*)(const uint8_t*, int, int64_t, int32_t*, uint32_t (&)[2][4]);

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
} // namespace

/** The largest of `peak` and the magnitudes of the `count` values (unsigned, since -2^31 can
    occur). */
SV_DISPATCH uint32_t peakMagnitude(const int32_t* values, std::size_t count, uint32_t peak) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto y = uint32_t(values[i]);
        const uint32_t sign = 0u - (y >> 31);
        peak = std::max(peak, (y ^ sign) - sign);
    }
    return peak;
}

/** Scales decoded values so that `peak` becomes 32767: lround(y * 32767.0 / peak) for each,
    written so that the compiler can vectorise it (truncation, then half away from zero from the
    exact fraction; |y * 32767 / peak| <= 32767, so the fraction is exact). Every lane does the
    same correctly rounded operations as the scalar code, so both builds give the same bits. */
SV_DISPATCH void normaliseSamples(const int32_t* in, int16_t* out, std::size_t count, uint32_t peak) noexcept
{
    const double divisor = double(peak);
    for (std::size_t i = 0; i < count; ++i)
    {
        const double v = double(in[i]) * 32767.0 / divisor;
        const auto whole = int32_t(v);
        const double fraction = v - double(whole);
        out[i] = int16_t(whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0));
    }
}

namespace
{
/** Blocks decoded between two looks at the cancel flag: about a quarter of a megabyte of file,
    so a cancelled load ends within moments even inside a stroke of many minutes. */
constexpr int64_t kBlocksPerCancelCheck = 256;

/** Bytes of whole blocks a worker reads at once: few enough to stay in its core's cache while
    they decode, many enough that the reads cost little beside the decoding. */
constexpr int64_t kBytesPerRead = int64_t {128} << 10;

/** Decodes stroke `s` into `samples`, which has room for exactly frames x channels values and
    is written whole on success. Returns an empty string, or the stroke's message; a cancel
    (`cancel` may be null) seen between blocks ends it early with a message the caller does not
    show (a cancel wins over any failure). Blocks the source cannot give end it with `failure`
    set. `blocksRead` is the worker's buffer for them. May throw std::bad_alloc; the worker
    catches it. */
std::string decodeStroke(const Layout& layout, const Stroke& s, Scratch& scratch, std::vector<uint8_t>& blocksRead,
                         StrokeSamples& samples, const std::atomic<bool>* cancel, ByteSource::Failure& failure)
{
    const int c = layout.channels;
    const int64_t d = layout.blockWords;
    const int64_t frames = s.frames;
    const int64_t blocks = s.blocks;
    const auto offset = int64_t(s.offset);
    const int64_t payloadBits = 16 * d - 16;
    auto name = [&] { return "golpe " + std::to_string(s.index) + ": "; };

    if (blocks * (payloadBits / c - 64) < frames || offset + 2 * d * blocks > layout.length
        || frames * c > INT32_MAX || uint64_t(frames * c) != samples.size())
        return name() + "no cabe en sus bloques";

    int32_t* const values = scratch.reserve(samples.size());
    uint32_t history[2][4] = {};
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4; ++i)
            history[ch][i] = uint32_t(s.history[ch][i]);

    const int64_t blockBytes = 2 * d;
    const int64_t blocksPerRead = std::max<int64_t>(1, kBytesPerRead / blockBytes);
    const uint8_t* blocksHere = nullptr; // blocks j - j % blocksPerRead on
    uint32_t peak = 0;
    int64_t decoded = 0;
    for (int64_t j = 0; j < blocks; ++j)
    {
        if (cancel != nullptr && j % kBlocksPerCancelCheck == kBlocksPerCancelCheck - 1 && cancel->load())
            return name() + "cancelado";
        const int64_t within = j % blocksPerRead;
        if (within == 0)
        {
            const int64_t count = std::min(blocksPerRead, blocks - j);
            blocksHere = layout.source.view(offset + blockBytes * j, std::size_t(blockBytes * count), blocksRead, failure);
            if (blocksHere == nullptr)
                return name() + "no se pudo leer";
        }
        const uint8_t* block = blocksHere + blockBytes * within;
        const int header = block[1];
        if (header > 159 || header % 32 == 0)
            return name() + "cabecera de bloque inválida";
        const int width = header % 32;
        const int order = header / 32;
        const int64_t m = payloadBits / (int64_t(width) * c);
        if (m <= 64)
            continue;
        const int64_t blockFrames = m - 64;
        if (decoded + blockFrames > frames)
            return name() + "más tramas que el directorio";
        int32_t* const blockValues = values + decoded * c;
        blockDecoder(order, c, width)(block + 2, width, blockFrames, blockValues, history);
        peak = peakMagnitude(blockValues, std::size_t(blockFrames * c), peak); // while the block is in cache
        decoded += blockFrames;
    }
    if (decoded != frames)
        return name() + std::to_string(uint64_t(decoded)) + " tramas, el directorio dice " + std::to_string(s.frames);

    if (peak > 0)
        normaliseSamples(values, samples.data(), samples.size(), peak);
    else
        std::fill(samples.begin(), samples.end(), int16_t {0});
    return {};
}

/** Copies the stroke's loop and decay into its audio once its samples are in. */
void describe(const Stroke& s, StrokeAudio& audio)
{
    const int64_t frames = s.frames;
    audio.frames = int(frames);
    const int64_t loopEnd = int64_t(s.loopStart) + s.loopLength;
    audio.loop = s.loop && s.loopLength >= 4 && loopEnd <= frames;
    audio.loopStart = int(std::min<int64_t>(s.loopStart, INT_MAX));
    audio.loopEnd = int(std::min<int64_t>(loopEnd, INT_MAX));
    audio.loopDecay = s.loopDecay > 0.0 && s.loopDecay <= 1.0 ? s.loopDecay : 1.0;
    std::copy(std::begin(s.decay), std::end(s.decay), std::begin(audio.decay));
    audio.releaseDb[0] = s.releaseDb[0];
    audio.releaseDb[1] = s.releaseDb[1];
}

bool selected(int type, LoadOptions options) noexcept
{
    return type == 0 || (type == 1 && options.decodePedalStrokes) || (type == 2 && options.decodeReleaseStrokes);
}
} // namespace

DecodeResult decodeStrokes(const ByteSource& source, PianoSound& sound, LoadOptions options,
                           std::atomic<float>* progress, const std::atomic<bool>* cancel, int workerCount,
                           std::string& message, const ProgressCallback& onProgress)
{
    const Layout layout {source, source.length(), sound.piano.channels, sound.piano.blockWords};
    const auto& strokes = sound.piano.strokes;
    const auto strokeCount = int64_t(strokes.size());

    // Every decoded stroke gets its place in one block, 64-byte aligned so that workers filling
    // neighbouring strokes share no cache line. Nothing is written here: a worker's first touch
    // of a page is its one write of the samples there. Without the block (refused, or a build
    // that checks memory accesses) each stroke takes a block of its own.
    constexpr std::size_t kAlign = 32; // samples
    std::vector<std::size_t> place(strokes.size(), 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < strokes.size(); ++i)
    {
        if (!selected(strokes[i].type, options))
            continue;
        place[i] = total;
        const auto count = std::size_t(strokes[i].frames) * std::size_t(layout.channels);
        total += (count + kAlign - 1) / kAlign * kAlign; // below 2^47: frames and strokes fit 32 and 16 bits
    }
    std::shared_ptr<void> block;
#if SV_NPNO_MAPPED_BLOCKS
    try
    {
        block = uninitialisedBlock(total * sizeof(int16_t));
    }
    catch (const std::exception&)
    {
        return DecodeResult::outOfMemory;
    }
#endif

    std::atomic<int64_t> next {0};
    std::atomic<int64_t> finished {0};
    std::atomic<bool> failed {false};
    std::mutex errorMutex;
    std::mutex progressMutex;
    int64_t reported = 0;
    std::string firstError;
    DecodeResult firstFailure = DecodeResult::failed;

    auto fail = [&](std::string text, DecodeResult kind) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!failed.exchange(true))
        {
            firstError = std::move(text);
            firstFailure = kind;
        }
    };

    // Every worker runs this loop; each writes only the audio entries of the strokes it takes.
    // Nothing may escape it: an exception leaving a thread would end the host.
    auto work = [&]() noexcept {
        Scratch scratch;
        std::vector<uint8_t> blocksRead;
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
                auto failure = ByteSource::Failure::none;
                try
                {
                    const auto count = std::size_t(s.frames) * std::size_t(layout.channels);
                    StrokeSamples samples =
                        block != nullptr
                            ? StrokeSamples(block, static_cast<int16_t*>(block.get()) + place[size_t(i)], count)
                            : ownSamples(count);
                    text = decodeStroke(layout, s, scratch, blocksRead, samples, cancel, failure);
                    if (text.empty())
                    {
                        audio.samples = std::move(samples);
                        describe(s, audio);
                    }
                }
                catch (const std::exception&)
                {
                    fail({}, DecodeResult::outOfMemory);
                    return;
                }
                if (!text.empty())
                {
                    fail(std::move(text), failure == ByteSource::Failure::shortened    ? DecodeResult::shortened
                                          : failure == ByteSource::Failure::unreadable ? DecodeResult::unreadable
                                                                                       : DecodeResult::failed);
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
    message = std::move(firstError);
    return firstFailure;
}
} // namespace sv::npno
