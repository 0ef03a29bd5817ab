// The vector helpers of simd/Lanes.h are inlined: GCC's note on how such arguments pass
// between separately built objects does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "engines/PianoEngine.h"
#include "engines/TailSlot.h"
#include "simd/Dispatch.h"
#include "simd/Interpolate.h"
#include "simd/Lanes.h"
#include "simd/Window.h"

#include "formats/npno/PianoSound.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace sv
{
namespace
{
/// Output level of a full-scale stroke at velocity 127.
constexpr double kHeadroom = 0.35;
constexpr double kInt16Scale = 1.0 / 32767.0;
/// A voice whose envelope falls below this is inaudible and is freed.
constexpr double kSilentEnvelope = 0.0001;

/// Recordings are pitched for 44.1 kHz; decay factors are given per sample at 22.05 kHz.
constexpr double kStrokeRateHz = 44100.0;
constexpr double kDecayRateHz = 22050.0;

/** The model keeps decay factors in (0, 1]; anything else would silence or blow up a voice. */
double usableDecay(double factor) noexcept
{
    return factor > 0.0 && factor <= 1.0 ? factor : 1.0;
}

/** Copies frames j-1..j+2 into out for the rare reads at the edges of the audio: a frame
    before the start or past an unlooped end is silence, one past the loop end folds back into
    the loop. `readable` is the loop end with a loop, else the frame count. */
template <int Stride>
[[gnu::noinline]] void gatherEdge(int16_t* out, const int16_t* data, int j, int readable, bool loop, int loopStart,
                                  int loopFrames) noexcept
{
    for (int k = 0; k < 4; ++k)
    {
        int frame = j - 1 + k;
        if (frame >= readable && loop)
            frame = loopStart + (frame - loopStart) % loopFrames;
        const bool silent = frame < 0 || frame >= readable;
        for (int c = 0; c < Stride; ++c)
            out[k * Stride + c] = silent ? int16_t {0} : data[frame * Stride + c];
    }
}

/// Levels below this are cleared to 0 (a long digital silence would decay into denormals).
constexpr float kLevelFloor = 1.0e-30f;

/// Samples in one group of the level follower's grid: the follower multiplies its level by the
/// coefficient's eighth power once per group instead of by the coefficient once per sample.
constexpr int kFollowerGroup = 8;

/** Lane masks by place in the follower's grid: lane k of a run of lanes starting at phase p
    belongs to the group under way when p + k < 8 (mask from kGroupMask + p). */
alignas(64) constexpr int32_t kGroupMask[2 * kFollowerGroup] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

/// The widest lanes this CPU plays: sixteen with AVX-512 (reads from a window of frames), eight
/// with AVX2, else four.
const int kCpuLanes = dsp::avx512Vectors() ? dsp::kWindowLanes : dsp::wideVectors() ? dsp::kLanes : dsp::kNarrowLanes;

/** A voice's stretch of audio where every read lies inside the audio and the envelope factor
    stays the same, as the lanes play it. */
struct Lanes
{
    const int16_t* data;
    double step;
    const double* powers; ///< the envelope's factor to the powers 0..16 (see PianoEngine::Voice)
    double gain;        ///< int16 sample to output level at envelope 1
    double limit;       ///< positions from here on are not for this stretch
    double windowEnd;   ///< sixteen lanes: the first lane's position stays below this (see playSpan)
    double halvesEnd;   ///< eight lanes of stereo read from windows while the last lane's stays below this
    const float* weights; ///< the follower's weights by place in the grid (see PianoEngine)
    float groupFactor;  ///< the follower coefficient to the eighth power
    double position;    ///< in and out: of the next sample
    double envelope;    ///< in and out: at the start of the envelope's grid
    int envelopeStep;   ///< in and out: samples into that grid, 0..15
    float level;        ///< in and out: the level at the last group boundary
    float pending;      ///< in and out: the weighted inputs of the group under way, their largest
    int phase;          ///< in and out: place of the next sample in its group, 0..7
    float loudest;      ///< out: the largest level-follower input (0 when none)
};

/** Level-follower inputs below the floor count as 0, and so do levels falling below it. */
inline float clearFloor(float a) noexcept
{
    return a < kLevelFloor ? 0.0f : a;
}

/** How a position moves by `step` while it stays in one binade [2^b, 2^(b+1)): every sum there
    rounds to a multiple of the binade's ulp u, and as the position is such a multiple already,
    fl(p + step) = p + r with r = step rounded to a multiple of u — the same r for every p of the
    binade, unless step lies exactly halfway between two multiples (a tie, rounded to the even
    one, which depends on p). So while no position leaves the binade, p + k r (exact: multiples
    of u inside the binade) is what k additions of step one after another give, bit for bit. */
struct ExactStride
{
    double r;
    double binadeEnd; ///< 2^(b+1)
    bool exact;       ///< false: add step one sample after another
};

[[gnu::always_inline]] inline ExactStride exactStride(double position, double step) noexcept
{
    ExactStride s;
    uint64_t bits;
    std::memcpy(&bits, &position, sizeof bits);
    bits = (bits & 0x7ff0000000000000ull) + 0x0010000000000000ull;
    std::memcpy(&s.binadeEnd, &bits, sizeof bits);
    s.r = (position + step) - position; // exact: both in the binade when p + step stays there
    // u / 2 = 2^(b-53) = binadeEnd * 2^-54; step - r is exact when r is near step (Sterbenz).
    s.exact = position >= 1.0 && position < 0x1p60 && position + step < s.binadeEnd && s.r > 0.5 * step
              && s.r < 2.0 * step && std::fabs(step - s.r) != s.binadeEnd * 0x1p-54;
    return s;
}

constexpr int kEnvelopeGrid = PianoEngine::kEnvelopeGrid;

/** Lanes reading a voice's envelope powers from step q on (entry q + k for lane k) whose entry
    lies past the grid's factor, at steps 17 and on: they belong to the next grid. */
alignas(64) constexpr int64_t kPastGrid[2 * kEnvelopeGrid] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

/** Lane masks of the lanes' doubles (eight or four). */
template <int Width>
struct DoubleMasks;
template <>
struct DoubleMasks<dsp::kLanes>
{
    using type = int64_t __attribute__((vector_size(8 * dsp::kLanes)));
};
template <>
struct DoubleMasks<dsp::kNarrowLanes>
{
    using type = int64_t __attribute__((vector_size(8 * dsp::kNarrowLanes)));
};

/// How far ahead of its reads a voice fetches its frames into the cache.
constexpr uintptr_t kPrefetchFrames = 512;

/** Sets lane k of any of the lanes' double vectors. */
template <typename Doubles>
[[gnu::always_inline]] inline void setLane(Doubles& d, int k, double value) noexcept
{
    if constexpr (std::is_same_v<Doubles, dsp::Doubles16>)
        d.set(k, value);
    else
        d[k] = value;
}

/** Doubles rounded to floats, lane by lane. */
template <typename Floats, typename Doubles>
[[gnu::always_inline]] inline Floats toFloatLanes(Doubles d) noexcept
{
    if constexpr (std::is_same_v<Doubles, dsp::Doubles16>)
        return dsp::toFloats(d);
    else
        return __builtin_convertvector(d, Floats);
}

template <typename Floats>
[[gnu::always_inline]] inline float largestLane(Floats v) noexcept
{
    if constexpr (sizeof(Floats) == 64)
    {
        return largestLane(dsp::max(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7),
                                    __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15)));
    }
    else if constexpr (sizeof(Floats) == 32)
    {
        const Floats a = dsp::max(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
        const Floats b = dsp::max(a, __builtin_shufflevector(a, a, 2, 3, 0, 1, 6, 7, 4, 5));
        return std::max(b[0], b[1]);
    }
    else
    {
        const Floats b = dsp::max(v, __builtin_shufflevector(v, v, 2, 3, 0, 1));
        return std::max(b[0], b[1]);
    }
}

/** Plays a stretch Width (16, 8 or 4) samples at a time for as long as a whole group fits: each
    group's positions stay below the limit, its envelope does not fall silent and `n` is not
    passed; returns the samples played. The position advances sample after sample, as one sample
    at a time does, and each lane's envelope is its grid's start times its power, as
    playEdgeSample takes it; the reads, interpolation and mixing go lane by lane (sixteen lanes
    read from a window of frames, simd/Window.h). The level follower weighs each input by
    the coefficient's power for its place in the grid of eight samples and closes a group with
    one product by the eighth power, exactly as playEdgeSample does sample by sample, so that any
    split of the samples gives the same levels. OnGrid (sixteen lanes only): the stretch starts
    at place 0 of the grid, so each iteration's halves are whole groups. */
template <int Stride, int Width, bool OnGrid = false>
[[gnu::always_inline]] inline int playLanesOf(Lanes& s, float* left, float* right, int n) noexcept
{
    using Floats = typename dsp::LaneTypes<Width>::Floats;
    using Ints = typename dsp::LaneTypes<Width>::Ints;
    using Doubles = typename dsp::LaneTypes<Width>::Doubles;
    const int16_t* const data = s.data;
    const double step = s.step;
    const double* const powers = s.powers;
    const double gain = s.gain;
    const double limit = s.limit;
    const double windowEnd = s.windowEnd;
    const float c8 = s.groupFactor;
    double position = s.position;
    double envelope = s.envelope;
    int envelopeStep = s.envelopeStep;
    float level = s.level;
    float pending = s.pending;
    int phase = s.phase;
    Floats loudest = {};
    [[maybe_unused]] Floats halfWeights = {};
    // Sixteen lanes from place p of the grid: the group under way ends at lane 7 - p, the next
    // one at lane 15 - p, and a new one starts after it (p > 0). Each iteration's weighed inputs
    // and the last one's, as one run of 32 places, give the two groups that end here as the two
    // halves of one vector: places 16 - p to 31 - p of that run (`closing`). The first iteration's
    // last one is the inputs of the group under way so far (their largest, in every lane).
    [[maybe_unused]] Floats before = {};
    [[maybe_unused]] Ints closing = {};
    if constexpr (Width == 2 * kFollowerGroup)
    {
        halfWeights = dsp::loadLanes<Floats>(s.weights + phase) * 0.5f;
        before = pending - Floats {};
        for (int k = 0; k < Width; ++k)
            closing[k] = 2 * kFollowerGroup - phase + k;
    }
    Doubles places;
    for (int k = 0; k < Width; ++k)
        setLane(places, k, k);
    ExactStride stride = exactStride(position, step);
    // Groups of eight lanes: lane k belongs to the group under way when phase + k < 8 (see below).
    const dsp::Ints current = dsp::loadLanes<dsp::Ints>(kGroupMask + phase);
    dsp::Floats carried = pending - dsp::Floats {}; // every lane: the inputs of the group under way so far
    // The envelope's grid: lane k plays step q + k of it (q = envelopeStep), which lies in the
    // grid under way (start `envelope`) while q + k < 16, else in the next one (start
    // `nextEnvelope`); its envelope is that start times the power for its step, the same product
    // as playEdgeSample's.
    const double gridFactor = powers[kEnvelopeGrid];
    double nextEnvelope = envelope * gridFactor; // the next grid's start
    // Sixteen lanes take all sixteen steps, so every iteration starts at q: each lane keeps its
    // power, and its start moves on to the next grid's with one product by the grid's factor, the
    // product that gives the next start from the one before (`starts`).
    [[maybe_unused]] Doubles starts, stepPowers;
    // Fewer lanes read their powers from q on (see PianoEngine::Voice): the lane at step 16 takes
    // the grid's start times its factor, which is the next start as it was made, and the lanes
    // after it take the next start times the powers from 1 on, which follow in the table
    // (kPastGrid marks them).
    if constexpr (Width == kEnvelopeGrid)
    {
        alignas(64) double startLanes[Width], powerLanes[Width];
        for (int k = 0; k < Width; ++k)
        {
            const bool second = envelopeStep + k >= kEnvelopeGrid;
            startLanes[k] = second ? nextEnvelope : envelope;
            powerLanes[k] = powers[(envelopeStep + k) & (kEnvelopeGrid - 1)];
        }
        starts = dsp::loadLanes<Doubles>(startLanes);
        stepPowers = dsp::loadLanes<Doubles>(powerLanes);
    }
    int i = 0;
    for (; i + Width <= n; i += Width)
    {
        if constexpr (Width == dsp::kWindowLanes)
        {
            if (!(position < windowEnd))
                break;
        }
        Doubles positions;
        [[maybe_unused]] const double groupStart = position; // positions[0]
        double p = position;
        const double after = position + Width * stride.r;
        double last; // the group's last position
        if (stride.exact && after < stride.binadeEnd)
        {
            // The same positions as the additions below give, without their chain.
            positions = position + places * stride.r;
            last = position + (Width - 1) * stride.r;
            p = after;
        }
        else
        {
            for (int k = 0; k < Width; ++k)
            {
                setLane(positions, k, p);
                p += step;
            }
            last = positions[Width - 1];
        }
        // The group's envelopes, and the grid's place after it.
        Doubles groupEnvelopes;
        [[maybe_unused]] Doubles startsAfter;
        int stepAfter = envelopeStep;
        double startAfter;
        double nextAfter = nextEnvelope;
        if constexpr (Width == kEnvelopeGrid)
        {
            groupEnvelopes = starts * stepPowers;
            startsAfter = starts * gridFactor;
            startAfter = startsAfter[0]; // lane 0 lies in the grid under way
        }
        else
        {
            using Masks = typename DoubleMasks<Width>::type;
            const Masks past = dsp::loadLanes<Masks>(kPastGrid + envelopeStep);
            // The starts picked bit by bit (GCC splits a selection of eight doubles into scalars).
            const Masks next = reinterpret_cast<Masks>(Doubles {} + nextEnvelope);
            const Masks under = reinterpret_cast<Masks>(Doubles {} + envelope);
            const Doubles laneStarts = reinterpret_cast<Doubles>((next & past) | (under & ~past));
            groupEnvelopes = laneStarts * dsp::loadLanes<Doubles>(powers + envelopeStep);
            stepAfter += Width;
            startAfter = envelope;
            if (stepAfter >= kEnvelopeGrid)
            {
                stepAfter -= kEnvelopeGrid;
                startAfter = nextEnvelope;
                nextAfter = nextEnvelope * gridFactor;
            }
        }
        // The envelope only falls: if it is still audible after the group, it was throughout.
        if (!(last < limit) || startAfter * powers[stepAfter] < kSilentEnvelope)
            break;
        if (!(after < stride.binadeEnd))
            stride = exactStride(p, step);
        position = p;
        envelope = startAfter;
        nextEnvelope = nextAfter;
        envelopeStep = stepAfter;
        if constexpr (Width == kEnvelopeGrid)
            starts = startsAfter;

        // The frames a block or two ahead, into the cache before they are read: a voice reads new
        // frames every block, and between its blocks the other voices and the rest of the
        // instrument pass through the cache. (A prefetch never faults, past the end included.)
        const uintptr_t ahead = static_cast<uintptr_t>(groupStart) + kPrefetchFrames;
        const uintptr_t at = reinterpret_cast<uintptr_t>(data) + sizeof(int16_t) * Stride * ahead;
        __builtin_prefetch(reinterpret_cast<const void*>(at));
        Floats yl, yr;
#if SV_DISPATCH_AVX512
        if constexpr (Width == dsp::kWindowLanes)
            dsp::interpolateWindow<Stride>(data, positions, static_cast<int>(groupStart), yl, yr);
        else
#endif
#if SV_PAIRS_READ
        if constexpr (Width == dsp::kLanes && Stride == 2)
        {
            typename dsp::LaneTypes<Width>::Ints j;
            Floats f;
            dsp::splitPositions(positions, j, f);
            dsp::interpolateStereoPairs(data, j, f, yl, yr);
        }
        else
#endif
            dsp::interpolateAt<Stride>(data, positions, yl, yr);
        const Floats g = toFloatLanes<Floats>(gain * groupEnvelopes);
        dsp::storeLanes(left + i, dsp::loadLanes<Floats>(left + i) + yl * g);
        dsp::storeLanes(right + i, dsp::loadLanes<Floats>(right + i) + yr * g);

        // Level follower: the inputs of the group under way (lanes before its end) and those of
        // the next one, each weighed for its place; the group under way closes when it ends here.
        Floats w;
        if constexpr (Width == 2 * kFollowerGroup)
        {
            // Sixteen lanes keep the inputs doubled, x2 = 2 x: halving is exact (no input comes
            // near the smallest normal floats), so x2 * (w / 2) is x * w bit for bit and the
            // largest x2 halved is the largest x (see the end).
            const Floats x2 = toFloatLanes<Floats>(groupEnvelopes) * (dsp::absolute(yl) + dsp::absolute(yr));
            loudest = dsp::max(loudest, x2);
            w = x2 * halfWeights;
        }
        else
        {
            const Floats x = toFloatLanes<Floats>(groupEnvelopes) * (dsp::absolute(yl) + dsp::absolute(yr)) * 0.5f;
            loudest = dsp::max(loudest, x);
            w = x * dsp::loadLanes<Floats>(s.weights + phase);
        }
        if constexpr (Width == kFollowerGroup)
        {
            // The group closing here is this group's lanes before its end and the last one's
            // after it: the same places, so one vector holds the group's eight inputs.
            const Floats group = current < 0 ? w : carried;
            level = clearFloor(std::max(level * c8, largestLane(group)));
            carried = w;
        }
        else if constexpr (Width == 2 * kFollowerGroup)
        {
            // The two groups closing here, each reduced to its largest input in its own half
            // (from place 0 on, OnGrid, this iteration's halves).
            Floats m = w;
            if constexpr (!OnGrid)
            {
                m = __builtin_shuffle(before, w, closing);
                before = w;
            }
            m = dsp::max(m, __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
            m = dsp::max(m, __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
            m = dsp::max(m, __builtin_shufflevector(m, m, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
            // One group after the other, clearFloor(max(clearFloor(max(L c8, m0)) c8, m8)), taken
            // as clearFloor(max(RN(RN(L c8) c8), max(RN(m0 c8), m8))): the same level, as
            // multiplying by c8 (at most 1) keeps the order of values and brings none above the
            // floor that was below it, so the first clearFloor changes nothing the second would
            // keep. Two products stay in the level's chain from group to group.
            const float groups = std::max(m[0] * c8, m[8]);
            level = clearFloor(std::max(level * c8 * c8, groups));
        }
        else
        {
            const Ints underWay = dsp::loadLanes<Ints>(kGroupMask + phase);
            const Floats inCurrent = reinterpret_cast<Floats>(reinterpret_cast<Ints>(w) & underWay);
            pending = std::max(pending, largestLane(inCurrent));
            if (phase + Width >= kFollowerGroup)
            {
                level = clearFloor(std::max(level * c8, pending));
                const Floats inNext = reinterpret_cast<Floats>(reinterpret_cast<Ints>(w) & ~underWay);
                pending = largestLane(inNext);
            }
            phase = (phase + Width) & (kFollowerGroup - 1);
        }
    }
    if constexpr (Width == kFollowerGroup)
    {
        // Whole groups keep the place in the grid; what is left of the group under way is the
        // last eight lanes' after its end (none at place 0, where pending is 0 already).
        if (i > 0)
            pending = largestLane(reinterpret_cast<dsp::Floats>(reinterpret_cast<dsp::Ints>(carried) & ~current));
    }
    else if constexpr (Width == 2 * kFollowerGroup)
    {
        // What is left of the group under way: the last iteration's lanes from 16 - p on (none
        // at place 0, where pending is 0 already).
        if (i > 0 && phase != 0)
        {
            Ints after;
            for (int k = 0; k < Width; ++k)
                after[k] = k >= 2 * kFollowerGroup - phase ? -1 : 0;
            pending = largestLane(reinterpret_cast<Floats>(reinterpret_cast<Ints>(before) & after));
        }
    }
    s.position = position;
    s.envelope = envelope;
    s.envelopeStep = envelopeStep;
    s.level = level;
    s.pending = pending;
    s.phase = phase;
    s.loudest = largestLane(loudest);
    if constexpr (Width == 2 * kFollowerGroup)
        s.loudest *= 0.5f;
    return i;
}

SV_DISPATCH int playMonoLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playLanesOf<1, dsp::kLanes>(s, left, right, n);
}

// Eight lanes of stereo read their frames in pairs (simd/Window.h), with AVX2 instructions: built
// for CPUs with AVX2 alone, which are the only ones that play eight lanes.
#if SV_PAIRS_READ
/** Eight doubles as the two AVX2 registers they take, lanes 0..3 and 4..7. (Without AVX-512, GCC
    keeps a vector of eight doubles that lives on in memory and moves it piece by piece.) */
struct DoubleLanes
{
    dsp::Doubles4 low, high;

    [[gnu::always_inline]] DoubleLanes operator*(DoubleLanes o) const noexcept { return {low * o.low, high * o.high}; }
    [[gnu::always_inline]] DoubleLanes operator*(double x) const noexcept { return {low * x, high * x}; }
    [[gnu::always_inline]] DoubleLanes operator+(double x) const noexcept { return {low + x, high + x}; }
    [[gnu::always_inline]] dsp::Floats toFloats() const noexcept
    {
        return dsp::joinHalves<dsp::Floats>(__builtin_convertvector(low, dsp::Floats4),
                                            __builtin_convertvector(high, dsp::Floats4));
    }
};

/** The envelopes of eight lanes playing steps q .. q + 7 of the envelope's grid: each lane's grid
    start (`start`, or `next` past the grid's factor, as playLanesOf picks them) and its power. */
struct EnvelopeLanes
{
    DoubleLanes starts, powers;
};

/** Four lanes' starts from step q on: `next` where kPastGrid marks them, else `start`. */
[[gnu::always_inline]] inline dsp::Doubles4 startLanes(int q, double start, double next) noexcept
{
    using Masks = DoubleMasks<dsp::kNarrowLanes>::type;
    const Masks past = dsp::loadLanes<Masks>(kPastGrid + q);
    const Masks nextBits = reinterpret_cast<Masks>(dsp::Doubles4 {} + next);
    const Masks startBits = reinterpret_cast<Masks>(dsp::Doubles4 {} + start);
    return reinterpret_cast<dsp::Doubles4>((nextBits & past) | (startBits & ~past));
}

[[gnu::always_inline]] inline EnvelopeLanes envelopeLanes(const double* powers, int q, double start,
                                                          double next) noexcept
{
    return {{startLanes(q, start, next), startLanes(q + 4, start, next)},
            {dsp::loadLanes<dsp::Doubles4>(powers + q), dsp::loadLanes<dsp::Doubles4>(powers + q + 4)}};
}

/** The group of the level follower closing at the end of eight lanes, reduced to its largest
    input, closes the level (as one group of playLanesOf does). */
[[gnu::always_inline]] inline float closeGroup(float level, dsp::Floats group, float c8) noexcept
{
    return clearFloor(std::max(level * c8, largestLane(group)));
}

/** Two groups closing one after the other, reduced together (lanes 0..3 of both in one vector,
    4..7 in another) and closed as sixteen lanes close theirs (see playLanesOf): the same level. */
[[gnu::always_inline]] inline float closeGroups(float level, dsp::Floats first, dsp::Floats second, float c8) noexcept
{
    dsp::Floats m = dsp::max(__builtin_shufflevector(first, second, 0, 1, 2, 3, 8, 9, 10, 11),
                             __builtin_shufflevector(first, second, 4, 5, 6, 7, 12, 13, 14, 15));
    m = dsp::max(m, __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5));
    m = dsp::max(m, __builtin_shufflevector(m, m, 1, 0, 3, 2, 5, 4, 7, 6));
    const float groups = std::max(m[0] * c8, m[4]);
    return clearFloor(std::max(level * c8 * c8, groups));
}

/** Eight lanes of stereo as playLanesOf plays them, the same samples bit for bit, for CPUs with
    AVX2 (built for them alone). Where the positions follow exactly from the first (inside one
    binade, see ExactStride), groups play two at a time with one check of where the second ends:
    the two take all sixteen steps of the envelope's grid, so each keeps its powers (`a`, `b`)
    and moves its starts on with one product per grid, as sixteen lanes do, and the follower's
    two closing groups are reduced together. At steps up to dsp::kHalvesStep the frames come from
    two windows (dsp::interpolateStereoHalves) instead of a load per lane. Any other group (one
    crossing a binade's end, those near the end of the audio) goes on its own with every check,
    as playLanesOf plays it. */
struct StereoLanes
{
    using Floats = dsp::Floats;
    using Ints = dsp::Ints;
    static constexpr int W = dsp::kLanes;

    const int16_t* data;
    double step;
    double gain;
    double gridFactor;
    float groupFactor;
    Floats halfWeights; ///< the follower's weights for the first lane's place in its grid, halved
    Ints current;       ///< lanes of the group under way at the first lane (see playLanesOf)
    float* left;
    float* right;
    double position;
    EnvelopeLanes a, b; ///< the envelopes of the next group and of the one after it
    int envelopeStep;   ///< a's first step in the grid
    Floats carried;     ///< the last group's weighed inputs
    Floats loudest;
    float level;
    int done = 0;       ///< samples played

    /** Plays a group at `positions` with envelopes `starts` * `powers` into left and right, its
        frames from windows or loaded lane by lane; returns the weighed inputs of the follower's
        group that closes with it. Static, on the caller's variables: the loops keep them in
        registers, where the members of a struct this size stay in memory. */
    template <bool Halves>
    [[gnu::always_inline]] static Floats playGroup(const int16_t* data, double gain, Floats halfWeights, Ints current,
                                                   DoubleLanes positions, DoubleLanes starts, DoubleLanes powers,
                                                   float* left, float* right, Floats& carried, Floats& loudest) noexcept
    {
        // Frames and fractions, as splitPositions gives them, half by half.
        const dsp::Ints4 jLow = __builtin_convertvector(positions.low, dsp::Ints4);
        const dsp::Ints4 jHigh = __builtin_convertvector(positions.high, dsp::Ints4);
        const DoubleLanes fractions = {positions.low - dsp::toDoubles(jLow), positions.high - dsp::toDoubles(jHigh)};
        const Ints j = dsp::joinHalves<Ints>(jLow, jHigh);
        const Floats f = fractions.toFloats();
        // The frames a block or two ahead, into the cache (see playLanesOf).
        __builtin_prefetch(data + 2 * (static_cast<uintptr_t>(jLow[0]) + kPrefetchFrames));
        Floats yl, yr;
        if constexpr (Halves)
            dsp::interpolateStereoHalves(data, j, f, yl, yr);
        else
            dsp::interpolateStereoPairs(data, j, f, yl, yr);
        const DoubleLanes envelopes = starts * powers;
        const Floats g = (envelopes * gain).toFloats();
        dsp::storeLanes(left, dsp::loadLanes<Floats>(left) + yl * g);
        dsp::storeLanes(right, dsp::loadLanes<Floats>(right) + yr * g);
        // The follower's inputs doubled, as sixteen lanes keep them (see playLanesOf): x2 * (w / 2)
        // is x * w bit for bit.
        const Floats x2 = envelopes.toFloats() * (dsp::absolute(yl) + dsp::absolute(yr));
        loudest = dsp::max(loudest, x2);
        const Floats w = x2 * halfWeights;
        const Floats group = current < 0 ? w : carried;
        carried = w;
        return group;
    }

    /** playGroup on the members, with the envelopes `e`. */
    template <bool Halves>
    [[gnu::always_inline]] Floats play(DoubleLanes positions, const EnvelopeLanes& e) noexcept
    {
        const Floats group = playGroup<Halves>(data, gain, halfWeights, current, positions, e.starts, e.powers,
                                               left + done, right + done, carried, loudest);
        done += W;
        return group;
    }

    /** Plays one group at `positions` and moves the envelopes on: b's lanes come next, and a's
        come after them, sixteen steps on, in the grid after their own. */
    template <bool Halves>
    [[gnu::always_inline]] void playOne(DoubleLanes positions) noexcept
    {
        level = closeGroup(level, play<Halves>(positions, a), groupFactor);
        const EnvelopeLanes played = a;
        a = b;
        b = {played.starts * gridFactor, played.powers};
        envelopeStep ^= W;
    }

    /** The envelope of the sample after the next group (b's first lane). */
    [[gnu::always_inline]] double envelopeAfterNext() const noexcept { return b.starts.low[0] * b.powers.low[0]; }

    /** Plays groups for as long as their positions follow exactly from `position` by r and stay
        below `stop` (the last lane's; inside the binade, below the limit), whole groups fit in
        `n` and the envelope stays audible. */
    template <bool Halves>
    [[gnu::always_inline]] void playExact(double r, double stop, int n) noexcept
    {
        const double stride = W * r;
        const dsp::Doubles4 strides = dsp::Doubles4 {} + stride;
        const dsp::Doubles4 twoStrides = strides + strides;
        // The loop's state in local variables (see playGroup).
        const int16_t* const audio = data;
        const double level16 = gain;
        const double factor = gridFactor;
        const float c8 = groupFactor;
        const Floats weights = halfWeights;
        const Ints mask = current;
        DoubleLanes aStarts = a.starts, bStarts = b.starts;
        const DoubleLanes aPowers = a.powers, bPowers = b.powers;
        Floats lastInputs = carried, largest = loudest;
        float follower = level;
        float* outLeft = left + done;
        float* outRight = right + done;
        int played = done;
        double at = position;
        DoubleLanes positions = {at + dsp::Doubles4 {0, 1, 2, 3} * r, at + dsp::Doubles4 {4, 5, 6, 7} * r};
        // The last lane of the group after the next, exact while it stays below stop.
        double last = at + (2 * W - 1) * r;
        const double twoGroups = 2.0 * stride;
        while (played + 2 * W <= n && last < stop)
        {
            // The envelope only falls: if it is audible after both groups, it was throughout.
            const DoubleLanes startsAfter = aStarts * factor;
            if (startsAfter.low[0] * aPowers.low[0] < kSilentEnvelope)
                break;
            const Floats first = playGroup<Halves>(audio, level16, weights, mask, positions, aStarts, aPowers, outLeft,
                                                   outRight, lastInputs, largest);
            const Floats second = playGroup<Halves>(audio, level16, weights, mask,
                                                    {positions.low + strides, positions.high + strides}, bStarts,
                                                    bPowers, outLeft + W, outRight + W, lastInputs, largest);
            positions = {positions.low + twoStrides, positions.high + twoStrides};
            outLeft += 2 * W;
            outRight += 2 * W;
            played += 2 * W;
            last += twoGroups;
            at += twoGroups;
            aStarts = startsAfter;
            bStarts = bStarts * factor;
            follower = closeGroups(follower, first, second, c8);
        }
        a.starts = aStarts;
        b.starts = bStarts;
        carried = lastInputs;
        loudest = largest;
        level = follower;
        done = played;
        position = at;
        if (done + W <= n && position + (W - 1) * r < stop && !(envelopeAfterNext() < kSilentEnvelope))
        {
            playOne<Halves>(positions);
            position += stride;
        }
    }

    /** Plays the next group with every check (see playLanesOf); false when it may not play here. */
    [[gnu::always_inline]] bool playChecked(double limit, double halvesLimit) noexcept
    {
        const ExactStride stride = exactStride(position, step);
        double lanes[W];
        double p = position;
        const double after = position + W * stride.r;
        if (stride.exact && after < stride.binadeEnd)
        {
            for (int k = 0; k < W; ++k)
                lanes[k] = position + k * stride.r;
            p = after;
        }
        else
        {
            for (int k = 0; k < W; ++k)
            {
                lanes[k] = p;
                p += step;
            }
        }
        const double last = lanes[W - 1];
        if (!(last < limit) || envelopeAfterNext() < kSilentEnvelope)
            return false;
        const DoubleLanes positions = {dsp::loadLanes<dsp::Doubles4>(lanes), dsp::loadLanes<dsp::Doubles4>(lanes + 4)};
        if (last < halvesLimit)
            playOne<true>(positions);
        else
            playOne<false>(positions);
        position = p;
        return true;
    }

    /** Takes up a voice's stretch: its audio, step and level (int16 sample to output), the
        envelope's powers (see PianoEngine::Voice) and the follower's weights and group factor,
        and where the voice is: its position, the grid's start and step, the follower's level,
        pending input and place in its grid. */
    [[gnu::always_inline]] void start(const int16_t* audio, double stepFrames, double level16, const double* powers,
                                      const float* weights, float c8, double at, double envelope, int q,
                                      float followerLevel, float pending, int phase, float* leftOut,
                                      float* rightOut) noexcept
    {
        data = audio;
        step = stepFrames;
        gain = level16;
        gridFactor = powers[kEnvelopeGrid];
        groupFactor = c8;
        halfWeights = dsp::loadLanes<Floats>(weights + phase) * 0.5f;
        current = dsp::loadLanes<Ints>(kGroupMask + phase);
        left = leftOut;
        right = rightOut;
        position = at;
        // Steps q .. q + 7 in the grid under way (those past the grid's factor in the next), and
        // the eight after them: in the grid under way from q + 8 on, or all in the next one.
        const double next = envelope * gridFactor;
        a = envelopeLanes(powers, q, envelope, next);
        b = q < W ? envelopeLanes(powers, q + W, envelope, next) : envelopeLanes(powers, q - W, next, next);
        envelopeStep = q;
        carried = Floats {} + pending; // every lane: the inputs of the group under way so far
        loudest = Floats {};
        level = followerLevel;
    }

    /** Plays all it can of n samples of the stretch, whose lanes' positions stay below `limit`
        (and below `halvesEnd` where they read from windows); returns the samples played. */
    [[gnu::always_inline]] int playSpan(double limit, double halvesEnd, int n) noexcept
    {
        const bool halves = step <= dsp::kHalvesStep;
        const double halvesLimit = halves ? std::min(limit, halvesEnd) : 0.0;
        while (done + W <= n)
        {
            const ExactStride stride = exactStride(position, step);
            if (stride.exact)
            {
                // A group's positions follow exactly while the next group's first lies in the binade.
                const double stop = std::min(limit, stride.binadeEnd - stride.r);
                if (halves)
                    playExact<true>(stride.r, std::min(stop, halvesLimit), n);
                else
                    playExact<false>(stride.r, stop, n);
                if (done + W > n)
                    break;
            }
            if (!playChecked(limit, halvesLimit))
                break;
        }
        return done;
    }

    /** After playing: the follower's pending input, what is left of the group under way (the
        last group's lanes after its end; none at place 0 of the grid, where it is 0 already). */
    [[gnu::always_inline]] float pendingAfter(float pending, int phase) const noexcept
    {
        if (done == 0 || phase == 0)
            return pending;
        return largestLane(reinterpret_cast<Floats>(reinterpret_cast<Ints>(carried) & ~current));
    }

    /** After playing: the largest follower input (0 when none). */
    [[gnu::always_inline]] float loudestInput() const noexcept { return largestLane(loudest) * 0.5f; }

    /** After playing: the grid's start at the next sample (a's first lane lies in it). */
    [[gnu::always_inline]] double envelopeAfter() const noexcept { return a.starts.low[0]; }
};

/** Plays what eight lanes of stereo can of the stretch `s` describes (see playLanesOf). */
[[gnu::always_inline]] inline int playStereoEight(Lanes& s, float* left, float* right, int n) noexcept
{
    StereoLanes v;
    v.start(s.data, s.step, s.gain, s.powers, s.weights, s.groupFactor, s.position, s.envelope, s.envelopeStep, s.level,
            s.pending, s.phase, left, right);
    const int done = v.playSpan(s.limit, s.halvesEnd, n);
    s.pending = v.pendingAfter(s.pending, s.phase);
    s.position = v.position;
    s.envelope = v.envelopeAfter();
    s.envelopeStep = v.envelopeStep;
    s.level = v.level;
    s.loudest = v.loudestInput();
    return done;
}

SV_AVX2 [[gnu::noinline]] int playStereoLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playStereoEight(s, left, right, n);
}
#else
SV_DISPATCH int playStereoLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playLanesOf<2, dsp::kLanes>(s, left, right, n);
}
#endif

// The same for CPUs without AVX2, built for the baseline only (and kept out of line, as the
// dispatched ones are, so that the caller stays small).
[[gnu::noinline]] int playMonoNarrowLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playLanesOf<1, dsp::kNarrowLanes>(s, left, right, n);
}

[[gnu::noinline]] int playStereoNarrowLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playLanesOf<2, dsp::kNarrowLanes>(s, left, right, n);
}

#if SV_DISPATCH_AVX512
// Sixteen lanes reading from windows of frames, for CPUs with AVX-512 (built for them alone).
SV_AVX512 [[gnu::noinline]] int playMonoWindowLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return s.phase == 0 ? playLanesOf<1, dsp::kWindowLanes, true>(s, left, right, n)
                        : playLanesOf<1, dsp::kWindowLanes>(s, left, right, n);
}

SV_AVX512 [[gnu::noinline]] int playStereoWindowLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return s.phase == 0 ? playLanesOf<2, dsp::kWindowLanes, true>(s, left, right, n)
                        : playLanesOf<2, dsp::kWindowLanes>(s, left, right, n);
}
#endif
} // namespace

int PianoEngine::widestLanes() noexcept
{
    return kCpuLanes;
}

void PianoEngine::prepare(double sampleRateHz) noexcept
{
    sampleRate = sampleRateHz > 0.0 && std::isfinite(sampleRateHz) ? sampleRateHz : 48000.0;
    decayExponent = kDecayRateHz / sampleRate;
    fadeCoefficient = std::exp(-1.0 / (0.002 * sampleRate));
    followerCoefficient = static_cast<float>(std::exp(-1.0 / (0.05 * sampleRate)));
    // The powers of the coefficient, rounded once each from double.
    const double c = static_cast<double>(followerCoefficient);
    for (int k = 0; k <= kFollowerGroup; ++k)
        followerPowers[k] = static_cast<float>(std::pow(c, k));
    for (int m = 0; m < 3 * kFollowerGroup; ++m)
        followerWeights[m] = followerPowers[kFollowerGroup - 1 - (m & (kFollowerGroup - 1))];
    allNotesOff(true);
}

void PianoEngine::setSound(const PianoSound* newSound) noexcept
{
    for (auto& v : voices)
        v.state = Free;
    for (auto& t : tails)
        t.state = Free;
    voicesInUse = 0;
    sound = newSound;
}

void PianoEngine::keepTail(const Voice& stolen) noexcept
{
    if (stolen.state == Free)
        return;
    Voice* slot = &tailSlot(tails, [](const Voice& t) { return t.state == Free; },
                            [](const Voice& t) { return t.stamp; });
    *slot = stolen;
    slot->state = Fading;
    slot->releaseFactor = fadeCoefficient;
}

void PianoEngine::noteOn(int key, int velocity) noexcept
{
    if (key < 0 || key > 127)
        return;
    held[key] = true;
    if (sound == nullptr || velocity <= 0)
        return;

    const int k = static_cast<int>(std::clamp<long long>(static_cast<long long>(key) + transpose, 0, 127));
    const int zone = zoneOfKey(k);
    if (zone < 0)
        return;
    const int root = sound->piano.zones[static_cast<std::size_t>(zone)].root;
    const int v = compressedVelocity(velocity);
    const int s = strokeToPlay(zone, v);
    if (s < 0)
        return;
    const StrokeAudio& audio = sound->audio[static_cast<std::size_t>(s)];

    const double step = std::pow(2.0, (tune / 100.0 + k - root - 4) / 12.0) * kStrokeRateHz / sampleRate;
    if (!(step > 0.0) || !std::isfinite(step))
        return;

    // The key's previous voice makes way in 2 ms; its release noise plays on.
    for (int i = 0; i < voicesInUse; ++i)
    {
        Voice& other = voices[i];
        if (other.key == key && !other.releaseNoise && (other.state == Playing || other.state == Releasing))
        {
            other.state = Fading;
            other.releaseFactor = fadeCoefficient;
        }
    }

    Voice& voice = chooseVoice(nullptr);
    keepTail(voice);
    voice = Voice {};
    voice.state = Playing;
    voice.stroke = &audio;
    voice.key = key;
    voice.zone = zone;
    voice.velocity = v;
    voice.undamped = k >= sound->piano.undampedFromKey;
    voice.step = step;

    // Gain follows (v / 127)^2, down to 20 dB below full: the velocity's attenuation in 0.1 dB.
    voice.gain = std::pow(10.0, -npno::Piano::velocityAttenuation(v) / 100.0) * kHeadroom * kInt16Scale;

    // The recording's decay depends on how far the key is from the recorded one.
    const int d = root - k;
    const int decayIndex = d < -1 ? 0 : std::min(d, 12) + 1;
    voice.decayFactor = std::pow(usableDecay(audio.decay[decayIndex]), decayExponent);
    voice.loopDecayFactor = std::pow(usableDecay(audio.loopDecay), decayExponent);

    attachStroke(voice, audio, true);
    voice.stamp = ++serial;
}

int PianoEngine::zoneOfKey(int k) const noexcept
{
    const auto& zones = sound->piano.zones;
    for (std::size_t z = 0; z < zones.size(); ++z)
        if (zones[z].lowKey <= k && k <= zones[z].highKey)
            return static_cast<int>(z);
    return -1;
}

int PianoEngine::compressedVelocity(int velocity) const noexcept
{
    // Velocity compression toward 127; the clamp before rounding also keeps a NaN setting out.
    double compressed = 127.0 - dynamics * (127.0 - velocity);
    compressed = compressed >= 1.0 ? std::min(compressed, 127.0) : 1.0;
    return std::max(static_cast<int>(std::lround(compressed)), 1);
}

int PianoEngine::strokeToPlay(int zone, int v) const noexcept
{
    const auto playable = [this](int index) {
        return index >= 0 && static_cast<std::size_t>(index) < sound->audio.size()
               && !sound->audio[static_cast<std::size_t>(index)].samples.empty()
               && sound->audio[static_cast<std::size_t>(index)].frames > 0;
    };
    int s = -1;
    if (stringRes && sustain && sound->hasPedalStrokes)
        s = sound->piano.strokeFor(zone, v, velocityOffset, 1);
    if (!playable(s))
        s = sound->piano.strokeFor(zone, v, velocityOffset, 0);
    return playable(s) ? s : -1;
}

void PianoEngine::noteOff(int key) noexcept
{
    if (key < 0 || key > 127)
        return;
    held[key] = false;
    for (auto& v : voices)
    {
        if (v.state != Playing || v.key != key)
            continue;
        if (sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

void PianoEngine::setSustain(bool down) noexcept
{
    if (down)
    {
        sustain = true;
        return;
    }
    if (!sustain)
        return;
    sustain = false;
    for (auto& v : voices)
        if (v.state == Playing && v.sustained && !held[v.key])
            releaseVoice(v);
}

void PianoEngine::allNotesOff(bool force) noexcept
{
    sustain = false;
    std::fill(std::begin(held), std::end(held), false);
    if (force)
    {
        for (auto& v : voices)
            v.state = Free;
        for (auto& t : tails)
            t.state = Free;
        voicesInUse = 0;
        return;
    }
    if (sound == nullptr)
        return;
    for (auto& v : voices)
    {
        // Undamped strings would ring on after their key was let go; they stop here as well.
        const bool ringing = v.undamped && !v.releaseNoise && (v.state == Playing || v.state == Releasing);
        if (ringing)
        {
            v.state = Fading;
            v.releaseFactor = fadeCoefficient;
        }
        else if (v.state == Playing)
        {
            releaseDamped(v);
        }
    }
}

float PianoEngine::currentLevel(const Voice& v) const noexcept
{
    if (v.phase == 0)
        return v.level;
    // The level at the last boundary decayed to this sample, and the inputs since, weighed for
    // the group's end, brought back to this sample.
    const float back = followerPowers[kFollowerGroup - v.phase];
    const float since = back > 0.0f ? v.pending / back : 0.0f;
    return clearFloor(std::max(v.level * followerPowers[v.phase], since));
}

int PianoEngine::activeVoices() const noexcept
{
    int count = 0;
    for (int i = 0; i < voicesInUse; ++i)
        count += voices[i].state != Free ? 1 : 0;
    return count;
}

void PianoEngine::releaseVoice(Voice& v) noexcept
{
    if (sound == nullptr)
        return;
    if (v.undamped)
    {
        // No damper: the string rings on with its recorded decay.
        v.state = Releasing;
        v.releaseFactor = 1.0;
        return;
    }
    releaseDamped(v);
}

void PianoEngine::releaseDamped(Voice& v) noexcept
{
    const int kk = static_cast<int>(std::clamp<long long>(static_cast<long long>(transpose) + v.key, 0, 127));
    int db = sound->piano.releaseDb[static_cast<std::size_t>(kk)];
    if (softRelease || db == 0)
        db = v.stroke->releaseDb[softRelease ? 1 : 0];
    if (db <= 0)
        db = 40;

    // The damper takes the note 60 dB down in 10^(dB/20) * 1.5 ms (times the release setting).
    double tau = release * std::pow(10.0, db / 20.0) * 0.0015 / 6.91;
    if (!(tau >= 0.002))
        tau = 0.002;
    v.releaseFactor = std::exp(-1.0 / (tau * sampleRate));
    v.state = Releasing;
    startReleaseNoise(v);
}

void PianoEngine::startReleaseNoise(Voice& v) noexcept
{
    if (v.releaseNoise || !(releaseNoiseGain > 0.0f) || !sound->hasReleaseStrokes)
        return;

    // A note that has died away makes a quieter noise: its decay adds to the attenuation.
    const float r = v.peak > 0.0f ? currentLevel(v) / v.peak : 0.0f;
    const double a = r > 0.000001f ? -100.0 * std::log10(std::min(r, 1.0f)) : 600.0;
    double x = velocityOffset + npno::Piano::velocityAttenuation(v.velocity) + a;
    if (x > 300.0)
        return;

    const int s = sound->piano.strokeAtLevel(v.zone, x, 2);
    if (s < 0 || static_cast<std::size_t>(s) >= sound->audio.size())
        return;
    const StrokeAudio& audio = sound->audio[static_cast<std::size_t>(s)];
    if (audio.samples.empty() || audio.frames <= 0)
        return;
    const int difference = audio.noiseLevelDiff - audio.level;
    x += difference > 0 ? difference : 50;

    Voice& noise = chooseVoice(&v);
    keepTail(noise);
    noise = Voice {};
    noise.state = Releasing;
    noise.releaseNoise = true;
    noise.stroke = &audio;
    noise.key = v.key;
    noise.zone = v.zone;
    noise.velocity = v.velocity;
    noise.step = v.step;
    noise.gain = releaseNoiseGain * std::pow(10.0, -x / 100.0) * kHeadroom * kInt16Scale;
    // The noise plays once to its end, without decay and without looping.
    attachStroke(noise, audio, false);
    noise.stamp = ++serial;
}

PianoEngine::Voice& PianoEngine::chooseVoice(const Voice* except) noexcept
{
    Voice& chosen = oldestOrFree(except);
    voicesInUse = std::max(voicesInUse, static_cast<int>(&chosen - voices) + 1);
    return chosen;
}

PianoEngine::Voice& PianoEngine::oldestOrFree(const Voice* except) noexcept
{
    for (auto& v : voices)
        if (&v != except && v.state == Free)
            return v;

    Voice* oldestNotPlaying = nullptr;
    Voice* oldest = nullptr;
    for (auto& v : voices)
    {
        if (&v == except)
            continue;
        if (v.state != Playing && (oldestNotPlaying == nullptr || v.stamp < oldestNotPlaying->stamp))
            oldestNotPlaying = &v;
        if (oldest == nullptr || v.stamp < oldest->stamp)
            oldest = &v;
    }
    return oldestNotPlaying != nullptr ? *oldestNotPlaying : *oldest;
}

void PianoEngine::attachStroke(Voice& v, const StrokeAudio& audio, bool allowLoop) const noexcept
{
    v.stride = sound->channels == 2 ? 2 : 1;
    v.data = audio.samples.data();
    const std::size_t available = audio.samples.size() / static_cast<std::size_t>(v.stride);
    v.frames = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(audio.frames, 0)), available));
    v.loop = allowLoop && audio.loop && audio.loopStart >= 0 && audio.loopEnd > audio.loopStart
             && audio.loopEnd <= v.frames;
    v.loopStart = v.loop ? audio.loopStart : 0;
    v.loopEnd = v.loop ? audio.loopEnd : 0;
}

void PianoEngine::render(float* left, float* right, int n) noexcept
{
    if (sound == nullptr || n <= 0)
        return;
#if SV_PAIRS_READ
    // Eight lanes (CPUs with AVX2, or kept to them) visit the voices in one function built for
    // AVX2, each stereo voice's block inlined into it.
    if (std::min(kCpuLanes, laneLimit) == dsp::kLanes)
        renderEightLanes(left, right, n);
    else
#endif
    {
        const auto play = [&](Voice& v) {
            if (v.state == Free)
                return;
            if (v.stride == 2)
                renderVoice<true>(v, left, right, n);
            else
                renderVoice<false>(v, left, right, n);
        };
        // In slot order, as every voice would be visited: the sums come out the same.
        for (int i = 0; i < voicesInUse; ++i)
            play(voices[i]);
        for (auto& t : tails)
            play(t);
    }
    while (voicesInUse > 0 && voices[voicesInUse - 1].state == Free)
        --voicesInUse;
}

void PianoEngine::renderMono(Voice& v, float* left, float* right, int n) const noexcept
{
    renderVoice<false>(v, left, right, n);
}

template <bool Stereo, bool Eight>
[[gnu::always_inline]] inline void PianoEngine::renderVoice(Voice& v, float* left, float* right, int n) const noexcept
{
    Run run = startRun(v);
    int i = 0;
    while (i < n)
    {
        const int spanned = playSpan<Stereo, Eight>(v, run, left + i, right + i, n - i);
        if (spanned > 0)
            i += spanned;
        else if (playEdgeSample<Stereo>(v, run, left[i], right[i]))
            ++i;
        else
            return;
    }
    v.position = run.position;
    v.envelope = run.envelope;
    v.envelopeStep = static_cast<uint8_t>(run.envelopeStep);
    v.level = run.level;
    v.pending = run.pending;
    v.phase = static_cast<uint8_t>(run.phase);
    v.peak = run.peak;
}

PianoEngine::Run PianoEngine::startRun(const Voice& v) const noexcept
{
    Run run;
    const double releaseFactor = v.state == Playing ? 1.0 : v.releaseFactor;
    run.beforeLoop = v.decayFactor * releaseFactor;
    run.inLoop = v.loopDecayFactor * releaseFactor;
    run.readable = v.loop ? v.loopEnd : v.frames;
    run.position = v.position;
    run.envelope = v.envelope;
    run.envelopeStep = v.envelopeStep;
    run.level = v.level;
    run.pending = v.pending;
    run.phase = v.phase;
    run.peak = v.peak;
    return run;
}

void PianoEngine::regrid(Voice& v, Run& run, double factor) noexcept
{
    run.envelope *= v.envelopePowers[run.envelopeStep];
    run.envelopeStep = 0;
    v.envelopeFactor = factor;
    v.envelopePowers[0] = 1.0;
    for (int k = 1; k <= kEnvelopeGrid; ++k)
        v.envelopePowers[k] = v.envelopePowers[k - 1] * factor;
    for (int k = 1; k < kPowersPastGrid; ++k)
        v.envelopePowers[kEnvelopeGrid + k] = v.envelopePowers[k];
}

void PianoEngine::advance(const Voice& v, Run& run) noexcept
{
    run.position += v.step;
    wrap(v, run.position);
}

void PianoEngine::wrap(const Voice& v, double& position) noexcept
{
    if (v.loop && position >= v.loopEnd)
    {
        // One step can span several loops on high keys over short loops.
        const double loopLength = static_cast<double>(v.loopEnd - v.loopStart);
        position -= loopLength;
        if (position >= v.loopEnd)
            position = v.loopStart + std::fmod(position - v.loopStart, loopLength);
    }
}

template <bool Stereo>
bool PianoEngine::playEdgeSample(Voice& v, Run& run, float& left, float& right) const noexcept
{
    constexpr int stride = Stereo ? 2 : 1;
    const double position = run.position;
    if (!v.loop && position >= v.frames)
    {
        v.state = Free;
        return false;
    }

    const double factor = v.loop && position >= v.loopStart ? run.inLoop : run.beforeLoop;
    if (!(factor == v.envelopeFactor))
        regrid(v, run, factor);
    const double envelope = run.envelope * v.envelopePowers[run.envelopeStep];

    const int j = static_cast<int>(position);
    const float f = static_cast<float>(position - j);
    int16_t edge[4 * stride]; // the four frames around j gathered at the edges of the audio
    const int16_t* p = edge;
    if (j >= 1 && j + 2 < run.readable)
        p = v.data + (j - 1) * stride;
    else
        gatherEdge<stride>(edge, v.data, j, run.readable, v.loop, v.loopStart, v.loopEnd - v.loopStart);

    const float yl = dsp::catmullRom<float>(p[0], p[stride], p[2 * stride], p[3 * stride], f);
    float yr = yl;
    if constexpr (Stereo)
        yr = dsp::catmullRom<float>(p[1], p[stride + 1], p[2 * stride + 1], p[3 * stride + 1], f);
    const float g = static_cast<float>(v.gain * envelope);
    left += yl * g;
    right += yr * g;

    // Level follower on its grid of eight samples, as the lanes run it (see playLanesOf).
    const float x = static_cast<float>(envelope) * (std::fabs(yl) + std::fabs(yr)) * 0.5f;
    run.pending = std::max(run.pending, x * followerWeights[run.phase]);
    if (run.phase == kFollowerGroup - 1)
    {
        run.level = clearFloor(std::max(run.level * followerPowers[kFollowerGroup], run.pending));
        run.pending = 0.0f;
    }
    run.phase = (run.phase + 1) & (kFollowerGroup - 1);
    run.peak = std::max(run.peak, clearFloor(x));

    if (++run.envelopeStep == kEnvelopeGrid)
    {
        run.envelope *= v.envelopePowers[kEnvelopeGrid];
        run.envelopeStep = 0;
    }
    if (run.envelope * v.envelopePowers[run.envelopeStep] < kSilentEnvelope)
    {
        v.state = Free;
        return false;
    }
    advance(v, run);
    return true;
}

#if SV_PAIRS_READ
SV_AVX2 [[gnu::always_inline]] inline void PianoEngine::renderStereoEight(Voice& v, float* left, float* right,
                                                                         int n) const noexcept
{
    // Most blocks play on inside one stretch of the voice's audio with the decay unchanged (see
    // playSpan): those go straight to the lanes, the voice read and written in place, and
    // renderVoice plays whatever is left of the block.
    int done = 0;
    const double position = v.position;
    const bool beforeLoopStart = v.loop && position < v.loopStart;
    const double releaseFactor = v.state == Playing ? 1.0 : v.releaseFactor;
    const double factor = (beforeLoopStart || !v.loop ? v.decayFactor : v.loopDecayFactor) * releaseFactor;
    if (position >= 1.0 && factor == v.envelopeFactor && n >= dsp::kLanes)
    {
        double limit = (v.loop ? v.loopEnd : v.frames) - 2.0;
        if (beforeLoopStart)
            limit = std::min(limit, static_cast<double>(v.loopStart));
        StereoLanes lanes;
        lanes.start(v.data, v.step, v.gain, v.envelopePowers, followerWeights, followerPowers[kFollowerGroup], position,
                    v.envelope, v.envelopeStep, v.level, v.pending, v.phase, left, right);
        done = lanes.playSpan(limit, v.frames - 7.0, n);
        if (done > 0)
        {
            double next = lanes.position;
            wrap(v, next);
            v.position = next;
            v.envelope = lanes.envelopeAfter();
            v.envelopeStep = static_cast<uint8_t>(lanes.envelopeStep);
            v.level = lanes.level;
            v.pending = lanes.pendingAfter(v.pending, v.phase);
            // No product rises above the level it came from, so the peak is the largest input.
            v.peak = std::max(v.peak, clearFloor(lanes.loudestInput()));
        }
    }
    if (done < n)
        renderStereoRest(v, left + done, right + done, n - done);
}

SV_AVX2 [[gnu::noinline]] void PianoEngine::renderStereoRest(Voice& v, float* left, float* right, int n) const noexcept
{
    renderVoice<true, true>(v, left, right, n);
}

SV_AVX2 void PianoEngine::renderEightLanes(float* left, float* right, int n) noexcept
{
    // In slot order, as every voice would be visited (the sums come out the same), then the
    // tails.
    Voice* const slots[2] = {voices, tails};
    const int counts[2] = {voicesInUse, kTails};
    for (int set = 0; set < 2; ++set)
    {
        for (Voice *v = slots[set], *end = v + counts[set]; v != end; ++v)
        {
            if (v->state == Free)
                continue;
            if (v->stride == 2)
                renderStereoEight(*v, left, right, n);
            else
                renderMono(*v, left, right, n);
        }
    }
}
#endif

template <bool Stereo, bool Eight>
[[gnu::always_inline]] inline int PianoEngine::playSpan(Voice& v, Run& run, float* left, float* right, int n) const noexcept
{
    // The stretch ahead where all four frames of every read lie inside the audio (no edge,
    // no end, no loop wrap) and the decay does not change: before the loop start, or after it.
    const bool beforeLoopStart = v.loop && run.position < v.loopStart;
    double limit = run.readable - 2.0;
    if (beforeLoopStart)
        limit = std::min(limit, static_cast<double>(v.loopStart));
    const int lanes = std::min(kCpuLanes, laneLimit);
    if (!(run.position >= 1.0) || n < std::min(lanes, dsp::kLanes))
        return 0;

    const double factor = beforeLoopStart || !v.loop ? run.beforeLoop : run.inLoop;
    if (!(factor == v.envelopeFactor))
        regrid(v, run, factor);
    Lanes s;
    s.data = v.data;
    s.step = v.step;
    s.powers = v.envelopePowers;
    s.gain = v.gain;
    s.limit = limit;
    // Sixteen lanes read 32 frames from the first lane's frame j - 1 on: while the first lane
    // stays below this, all of them lie inside the audio.
    s.windowEnd = static_cast<double>(v.frames - dsp::kWindowFrames);
    // Eight lanes of stereo reading from windows take eight frames from lane 4's j - 1 on: while the
    // last lane stays below this, they lie inside the audio.
    s.halvesEnd = static_cast<double>(v.frames) - 7.0;
    s.weights = followerWeights;
    s.groupFactor = followerPowers[kFollowerGroup];
    s.position = run.position;
    s.envelope = run.envelope;
    s.envelopeStep = run.envelopeStep;
    s.level = run.level;
    s.pending = run.pending;
    s.phase = run.phase;
    int done = 0;
#if SV_PAIRS_READ
    if constexpr (Eight)
        done = playStereoEight(s, left, right, n);
    else
#endif
    {
#if SV_DISPATCH_AVX512
    // The window holds sixteen reads only at steps up to kWindowStep; near the end of the audio,
    // past windowEnd, and for the last few samples of a block the eight lanes go on.
    if (lanes == dsp::kWindowLanes && v.step <= dsp::kWindowStep)
        done = Stereo ? playStereoWindowLanes(s, left, right, n) : playMonoWindowLanes(s, left, right, n);
#endif
    if (done == 0)
    {
        if (lanes >= dsp::kLanes)
            done = Stereo ? playStereoLanes(s, left, right, n) : playMonoLanes(s, left, right, n);
        else
            done = Stereo ? playStereoNarrowLanes(s, left, right, n) : playMonoNarrowLanes(s, left, right, n);
    }
    }
    if (done == 0)
        return 0;
    run.position = s.position;
    run.envelope = s.envelope;
    run.envelopeStep = s.envelopeStep;
    run.level = s.level;
    run.pending = s.pending;
    run.phase = s.phase;
    // No product rises above the level it came from, so the peak is the largest input.
    run.peak = std::max(run.peak, clearFloor(s.loudest));
    wrap(v, run.position);
    return done;
}
} // namespace sv
