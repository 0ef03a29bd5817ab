#include "plugin/QuietEffects.h"

#include "simd/Dispatch.h"
#include "simd/Lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#if defined(__SSE2__)
  #include <emmintrin.h>
#endif
#if SV_DISPATCH_WIDE
  #include <immintrin.h>
#endif

namespace sv
{
namespace
{
using dsp::Floats;
using dsp::Floats4;

// Eight-lane vectors move in and out of memory through references only: Clang refuses a
// 32-byte vector passed or returned by value in the baseline build of a cloned function, even
// where the call is inlined.
[[gnu::always_inline]] inline void load(Floats& to, const float* from) noexcept
{
    to = static_cast<const dsp::Unaligned<Floats>*>(static_cast<const void*>(from))->value;
}

[[gnu::always_inline]] inline void store(float* to, const Floats& v) noexcept
{
    static_cast<dsp::Unaligned<Floats>*>(static_cast<void*>(to))->value = v;
}

static_assert(kReverbCombs == dsp::kLanes, "one comb per lane");

/** Slots k to k + 3 of the eight combs, one vector per slot (`cols[m]` holds slot k + m of
    combs 0 to 7). Combs j and j + 4 share a row, each four slots in one half, so that a 4 x 4
    transpose in each half turns the rows into slots: two rounds of shuffles where a whole 8 x 8
    tile takes three, and only four vectors live at a time. */
[[gnu::always_inline]] inline void gatherQuarter(float* const (&comb)[kReverbCombs], int k, Floats (&cols)[4]) noexcept
{
    Floats rows[4];
    for (int j = 0; j < 4; ++j)
    {
        const Floats4 low = dsp::loadLanes<Floats4>(comb[j] + k);
        const Floats4 high = dsp::loadLanes<Floats4>(comb[j + 4] + k);
        rows[j] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    dsp::transposeHalves(rows, cols);
}

/** Writes four slots of the eight combs back (gatherQuarter's inverse: the same transpose). */
[[gnu::always_inline]] inline void scatterQuarter(float* const (&comb)[kReverbCombs], int k, const Floats (&cols)[4]) noexcept
{
    Floats rows[4];
    dsp::transposeHalves(cols, rows);
    for (int j = 0; j < 4; ++j)
    {
        dsp::storeLanes(comb[j] + k, Floats4(__builtin_shufflevector(rows[j], rows[j], 0, 1, 2, 3)));
        // The upper half straight from the vector (one extracting store where the CPU has AVX).
        std::memcpy(comb[j + 4] + k, reinterpret_cast<const char*>(&rows[j]) + sizeof(Floats4), sizeof(Floats4));
    }
}

/** The limiter's stretch (at most): the envelopes of both stages run side by side in one
    four-lane vector (first stage left and right, second stage left and right), the second
    stage one stretch behind the first, whose output it reads. */
constexpr int kLimiterStretch = 64;
static_assert(kLimiterStretch % 4 == 0 && kReverbStretch % 4 == 0, "magnitudes are gathered four at a time");

/** Samples whose first-stage gains a lagged pass (LimiterEnvelopes) computes together: one
    group of the damping loop. */
constexpr int kGainGroup = 8;
/** Steps by which the second stage follows the first in a lagged pass: two groups, so that a
    group's gains (square roots and a division, dozens of cycles) are ready long before the
    second stage reaches its samples and its chain never waits for them. */
constexpr int kStageLag = 2 * kGainGroup;

/** One sample of the peak ballistics followers, lane by lane: e = |x| + cte (e - |x|), with cte
    the attack constant where |x| exceeds e, else the release one. The constant is chosen beside
    the difference, so the chain's steps are as many as with both steps computed and one chosen,
    and the loop has two operations fewer. */
[[gnu::always_inline]] inline void envelopeStep(Floats4& e, const Floats4& x, const Floats4& attack,
                                                const Floats4& release) noexcept
{
    const Floats4 cte = x > e ? attack : release;
    e = x + cte * (e - x);
}
} // namespace

/** The limiter's envelopes over one stretch of its two stages, side by side in four lanes
    (first stage left and right, second stage left and right): `envs[k]` takes each lane's
    envelope after step k. In a pass of both stages, step k takes sample k's magnitudes from
    `first` (left and right, which both stages take).

    A lagged pass takes a stretch through the first stage and, kStageLag steps behind, through
    the second, which reads the first stage's output: step k takes sample k through the first
    stage and sample k - kStageLag through the second (the samples before the stretch are the
    ones carried from the pass before, already through the first stage). After each group of
    kGainGroup steps the first stage's gains go onto the group's samples, in place, and their
    magnitudes into `second`, for the second stage kStageLag steps later; a stretch's last
    samples (fewer than a group) take their gains after the pass. Each step takes its
    magnitudes from `first` and `second`, and the second stage sits out the steps before `idle`,
    where it has no sample yet. */
struct LimiterEnvelopes
{
    Floats4 env, attack, release;
    alignas(16) Floats4 in[kReverbStretch]; ///< the samples the second stage takes alone (drain)
    alignas(16) Floats4 envs[kReverbStretch];
    int steps = 0;
    bool ran = false; ///< the steps are done (envs filled)
    bool lagged = false;
    int idle = 0;                    ///< lagged: steps before the second stage's first sample
    float* left = nullptr;           ///< lagged: the stretch, which the first stage's gains go onto
    float* right = nullptr;
    float threshold = 1.0f;          ///< lagged: the first stage's (its ratio is 4: x^-0.75)
    float thresholdInverse = 1.0f;
    /** The first stage's magnitudes (both stages' in a pass of both) and, lagged, the second
        stage's, left and right, for each step. */
    alignas(32) float first[2 * kReverbStretch];
    alignas(32) float second[2 * (kReverbStretch + kStageLag)];
};

namespace
{
/** x + 0.1 - 0.1, in place: the reverb's anti-denormal rounding. */
template <typename T>
[[gnu::always_inline]] inline void undenormalise(T& x) noexcept
{
    x += 0.1f;
    x -= 0.1f;
}

/** Square roots lane by lane, as std::sqrt gives them. */
[[gnu::always_inline]] inline Floats4 squareRoots(const Floats4& v) noexcept
{
#if defined(__SSE2__)
    return _mm_sqrt_ps(v);
#else
    Floats4 r;
    for (int i = 0; i < 4; ++i)
        r[i] = std::sqrt(v[i]);
    return r;
#endif
}

/** The first stage's gain over its threshold times the sample, four lanes at a time, as
    overGain takes it: x^-0.75 of the envelope over the threshold (`inverse`), from square roots. */
[[gnu::always_inline]] inline Floats4 limitedFour(const Floats4& e, const Floats4& inverse, const Floats4& x) noexcept
{
    const Floats4 root = squareRoots(e * inverse);
    return (1.0f / (root * squareRoots(root))) * x;
}

/** Step k of a lagged pass (see LimiterEnvelopes): the first stage's lanes take sample k, the
    second stage's the magnitudes kStageLag behind, in one four-lane step as an envelope pass
    takes its samples; the two stages' chains do not wait on each other. Before `idle` the
    second stage's magnitudes are its own envelope, which a step then leaves as it is
    (|x| + cte (e - |x|) is e when |x| is e), as if it sat out. */
[[gnu::always_inline]] inline void laggedStep(LimiterEnvelopes& job, Floats4& e, int k, const Floats4& attack,
                                              const Floats4& release) noexcept
{
    using Floats2 = float __attribute__((vector_size(8)));
    const Floats2 a = dsp::loadLanes<Floats2>(job.first + 2 * k);
    const Floats2 b = dsp::loadLanes<Floats2>(job.second + 2 * k);
    const Floats4 x = __builtin_shufflevector(a, b, 0, 1, 2, 3);
    envelopeStep(e, x, attack, release);
    job.envs[k] = e;
}

/** After steps k to k + kGainGroup - 1 of a lagged pass: the first stage's gains onto those
    samples (overGain's operations, four values at a time), and their magnitudes for the second
    stage's steps kStageLag later. */
[[gnu::always_inline]] inline void laggedGains(LimiterEnvelopes& job, int k) noexcept
{
    static_assert(kGainGroup == 8, "two rows of four samples");
    const Floats4 threshold = { job.threshold, job.threshold, job.threshold, job.threshold };
    const Floats4 inverse = { job.thresholdInverse, job.thresholdInverse, job.thresholdInverse, job.thresholdInverse };
    // Each vector: two samples' envelopes of both channels (left, right, left, right).
    Floats4 e[4];
    dsp::Ints4 under[4];
    for (int j = 0; j < 4; ++j)
    {
        e[j] = __builtin_shufflevector(job.envs[k + 2 * j], job.envs[k + 2 * j + 1], 0, 1, 4, 5);
        under[j] = e[j] < threshold;
    }
    const dsp::Ints4 all = (under[0] & under[1]) & (under[2] & under[3]);
    const bool allUnder = (all[0] & all[1] & all[2] & all[3]) != 0;
    float* left = job.left + k;
    float* right = job.right + k;
    const Floats4 l0 = dsp::loadLanes<Floats4>(left), l1 = dsp::loadLanes<Floats4>(left + 4);
    const Floats4 r0 = dsp::loadLanes<Floats4>(right), r1 = dsp::loadLanes<Floats4>(right + 4);
    // Two samples of both channels a vector: left, right, left, right.
    const Floats4 x[4] = { __builtin_shufflevector(l0, r0, 0, 4, 1, 5), __builtin_shufflevector(l0, r0, 2, 6, 3, 7),
                           __builtin_shufflevector(l1, r1, 0, 4, 1, 5), __builtin_shufflevector(l1, r1, 2, 6, 3, 7) };
    if (allUnder)
    {
        // Every sample passes as it is (most groups of a signal under the threshold): no
        // square roots or divisions, and nothing written back.
        for (int j = 0; j < 4; ++j)
            dsp::storeLanes(job.second + 2 * (k + kStageLag) + 4 * j, dsp::absolute(x[j]));
        return;
    }
    Floats4 y[4];
    for (int j = 0; j < 4; ++j)
    {
        const Floats4 limited = limitedFour(e[j], inverse, x[j]);
        y[j] = under[j] ? x[j] : limited; // under the threshold a sample passes as it is
        dsp::storeLanes(job.second + 2 * (k + kStageLag) + 4 * j, dsp::absolute(y[j]));
    }
    dsp::storeLanes(left, Floats4(__builtin_shufflevector(y[0], y[1], 0, 2, 4, 6)));
    dsp::storeLanes(left + 4, Floats4(__builtin_shufflevector(y[2], y[3], 0, 2, 4, 6)));
    dsp::storeLanes(right, Floats4(__builtin_shufflevector(y[0], y[1], 1, 3, 5, 7)));
    dsp::storeLanes(right + 4, Floats4(__builtin_shufflevector(y[2], y[3], 1, 3, 5, 7)));
}

/** Step k's magnitudes in a pass of both stages: sample k's left and right for each stage. */
[[gnu::always_inline]] inline Floats4 bothMagnitudes(const LimiterEnvelopes& job, int k) noexcept
{
    using Floats2 = float __attribute__((vector_size(8)));
    const Floats2 pair = dsp::loadLanes<Floats2>(job.first + 2 * k);
    return __builtin_shufflevector(pair, pair, 0, 1, 0, 1);
}

/** A pass of both stages on its own, where the reverb did not run it. */
void followBoth(LimiterEnvelopes& job) noexcept
{
    Floats4 e = job.env;
    for (int k = 0; k < job.steps; ++k)
    {
        envelopeStep(e, bothMagnitudes(job, k), job.attack, job.release);
        job.envs[k] = e;
    }
    job.env = e;
}

/** A lagged pass on its own, where the reverb did not run it. */
void followLagged(LimiterEnvelopes& job) noexcept
{
    const int n = job.steps;
    const Floats4 attack = job.attack, release = job.release;
    Floats4 e = job.env;
    int k = 0;
    for (; k + kGainGroup <= n; k += kGainGroup)
    {
        for (int m = 0; m < kGainGroup; ++m)
            laggedStep(job, e, k + m, attack, release);
        laggedGains(job, k);
    }
    for (; k < n; ++k)
        laggedStep(job, e, k, attack, release);
}

/** The damping and feedback of one sample, in every lane: taken once for a stretch over which
    they hold (`Steady`), else sample by sample. */
struct DampGains
{
    Floats damp, undamped, feedback;
    Floats tenth; ///< 0.1, read from the stretch (see dampStep)
};

template <bool Steady>
[[gnu::always_inline]] inline void dampGains(const ReverbStretch& s, int k, DampGains& g) noexcept
{
    const float damp = s.damp[Steady ? 0 : k];
    const float feedback = s.feedback[Steady ? 0 : k];
    const float undamped = 1.0f - damp;
    g.damp = Floats {} + damp;
    g.undamped = Floats {} + undamped;
    g.feedback = Floats {} + feedback;
    g.tenth = Floats {} + s.tenth;
}

/** One sample of the damping low-passes of a channel's combs (lane j comb j): each takes its
    comb's slot from `tile` and leaves there what the comb writes. `tenth` is 0.1 in every lane:
    x + tenth - tenth rounds as undenormalise does, with one register for both. */
template <typename V>
[[gnu::always_inline]] inline void dampStep(V& last, V& tile, const V& undamped, const V& damp, const V& feedback,
                                            const V& tenth, float in) noexcept
{
    last = tile * undamped + last * damp;
    last += tenth;
    last -= tenth;
    tile = in + last * feedback;
    tile += tenth;
    tile -= tenth;
}

/** One sample through an all-pass, in place on `x`; `slot` its line's slot. */
template <typename V>
[[gnu::always_inline]] inline void allPassStep(V& slot, V& x) noexcept
{
    const V buffered = slot;
    V written = x + buffered * 0.5f;
    undenormalise(written);
    slot = written;
    x = buffered - x;
}

/** Samples k to k + 7 of the stretch's output, where the combs' slots are as they were before
    the stretch (their damping writes them later): the combs' input, kept in `input`; each
    channel's combs added in comb order (each gives out the slot it reads); each channel's
    all-passes in series, one after the other on every sample; then the mix, in place of the
    samples it came from. */
[[gnu::always_inline]] inline void outputEight(const ReverbStretch& s, float* input, int k) noexcept
{
    Floats inL, inR;
    load(inL, s.left + k);
    load(inR, s.right + k);
    store(input + k, (inL + inR) * s.gain);
    Floats out[2];
    for (int c = 0; c < 2; ++c)
    {
        Floats sum = {};
        for (int j = 0; j < kReverbCombs; ++j)
        {
            Floats slots;
            load(slots, s.comb[c][j] + k);
            sum += slots;
        }
        for (int j = 0; j < kReverbAllPasses; ++j)
        {
            Floats slot;
            load(slot, s.pass[c][j] + k);
            allPassStep(slot, sum);
            store(s.pass[c][j] + k, slot);
        }
        out[c] = sum;
    }
    Floats wet1, wet2, dry;
    load(wet1, s.wet1 + k);
    load(wet2, s.wet2 + k);
    load(dry, s.dry + k);
    store(s.left + k, out[0] * wet1 + out[1] * wet2 + inL * dry);
    store(s.right + k, out[1] * wet1 + out[0] * wet2 + inR * dry);
}

/** outputEight for sample k alone. */
[[gnu::always_inline]] inline void outputOne(const ReverbStretch& s, float* input, int k) noexcept
{
    input[k] = (s.left[k] + s.right[k]) * s.gain;
    float out[2];
    for (int c = 0; c < 2; ++c)
    {
        float sum = 0.0f;
        for (int j = 0; j < kReverbCombs; ++j)
            sum += s.comb[c][j][k];
        for (int j = 0; j < kReverbAllPasses; ++j)
            allPassStep(s.pass[c][j][k], sum);
        out[c] = sum;
    }
    s.left[k] = out[0] * s.wet1[k] + out[1] * s.wet2[k] + s.left[k] * s.dry[k];
    s.right[k] = out[1] * s.wet1[k] + out[0] * s.wet2[k] + s.right[k] * s.dry[k];
}

/** What runs beside the reverb's damping loop: nothing, an envelope pass whose `in` holds
    every step's magnitudes, or a lagged pass (see LimiterEnvelopes). */
enum class Beside
{
    nothing,
    envelopes,
    lagged
};

/** The limiter's part of step k of the damping loop. */
template <Beside With>
[[gnu::always_inline]] inline void besideStep(LimiterEnvelopes* job, Floats4& e, int k, const Floats4& attack,
                                              const Floats4& release) noexcept
{
    if constexpr (With == Beside::envelopes)
    {
        envelopeStep(e, bothMagnitudes(*job, k), attack, release);
        job->envs[k] = e;
    }
    else if constexpr (With == Beside::lagged)
        laggedStep(*job, e, k, attack, release);
}

/** The combs' slots of a stretch, per channel, held where the loop's stores cannot reach them
    (through the stretch, every store would reload them). */
struct CombSlots
{
    float* comb[2][kReverbCombs];
};

/** Four samples of both channels from slot k: both quarters gathered, stepped side by side
    (the two chains and the limiter's do not wait on each other) and scattered back. */
template <Beside With, bool Steady>
[[gnu::always_inline]] inline void dampQuarters(const ReverbStretch& s, const CombSlots& slots, const float* input,
                                                LimiterEnvelopes* job, int k, Floats& last0, Floats& last1,
                                                DampGains& g, Floats4& e, const Floats4& attack,
                                                const Floats4& release) noexcept
{
    Floats cols0[4], cols1[4];
    gatherQuarter(slots.comb[0], k, cols0);
    gatherQuarter(slots.comb[1], k, cols1);
    for (int m = 0; m < 4; ++m)
    {
        if constexpr (!Steady)
            dampGains<false>(s, k + m, g);
        dampStep(last0, cols0[m], g.undamped, g.damp, g.feedback, g.tenth, input[k + m]);
        dampStep(last1, cols1[m], g.undamped, g.damp, g.feedback, g.tenth, input[k + m]);
        besideStep<With>(job, e, k + m, attack, release);
    }
    scatterQuarter(slots.comb[0], k, cols0);
    scatterQuarter(slots.comb[1], k, cols1);
}

/** The damping low-passes of a stretch, sample after sample, the combs and both channels side
    by side, four samples at a time: each comb's slots are gathered, replaced by what the combs
    write and scattered back, so that one quarter's gathering and scattering run beside the
    dependent steps of the next. Both channels' quarters and the chains' values nearly fit the
    sixteen registers of AVX2, where whole 8 x 8 tiles of both channels spilled. With a
    limiter's pass, its steps go beside the low-passes: chains that do not wait on each other,
    in one loop. `Steady`: the damping and feedback hold over the stretch. */
template <Beside With, bool Steady>
[[gnu::always_inline]] inline void dampCombs(ReverbStretch& s, const float* input, LimiterEnvelopes* job) noexcept
{
    const int n = s.length;
    CombSlots slots;
    std::copy_n(&s.comb[0][0], 2 * kReverbCombs, &slots.comb[0][0]);
    Floats last0, last1;
    load(last0, s.last[0]);
    load(last1, s.last[1]);
    DampGains g;
    dampGains<true>(s, 0, g);
    Floats4 e {}, attack {}, release {};
    if constexpr (With != Beside::nothing)
    {
        e = job->env;
        attack = job->attack;
        release = job->release;
    }
    int k = 0;
    for (; k + 8 <= n; k += 8)
    {
        dampQuarters<With, Steady>(s, slots, input, job, k, last0, last1, g, e, attack, release);
        dampQuarters<With, Steady>(s, slots, input, job, k + 4, last0, last1, g, e, attack, release);
        if constexpr (With == Beside::lagged)
            laggedGains(*job, k);
    }
    if (k + 4 <= n)
    {
        dampQuarters<With, Steady>(s, slots, input, job, k, last0, last1, g, e, attack, release);
        k += 4;
    }
    for (; k < n; ++k)
    {
        Floats tile0, tile1;
        for (int j = 0; j < 8; ++j)
        {
            tile0[j] = slots.comb[0][j][k];
            tile1[j] = slots.comb[1][j][k];
        }
        dampGains<false>(s, k, g);
        dampStep(last0, tile0, g.undamped, g.damp, g.feedback, g.tenth, input[k]);
        dampStep(last1, tile1, g.undamped, g.damp, g.feedback, g.tenth, input[k]);
        for (int j = 0; j < 8; ++j)
        {
            slots.comb[0][j][k] = tile0[j];
            slots.comb[1][j][k] = tile1[j];
        }
        besideStep<With>(job, e, k, attack, release);
    }
    store(s.last[0], last0);
    store(s.last[1], last1);
}

#if SV_DISPATCH_WIDE // the sixteen-lane loop is built only where the AVX2 clones are
/** Both channels' eight combs in one sixteen-lane vector (left in lanes 0 to 7, right in 8 to
    15), for CPUs with AVX-512: each lane does what dampCombs does to it. */
using Floats16 = float __attribute__((vector_size(64)));

/** Two 8 × 8 tiles at once, one per half: row r's lane k becomes row k's lane r in each half
    (the shuffles of `dsp::transposeTile`, each half taking its own). */
[[gnu::always_inline]] inline void transposeHalves(Floats16 (&r)[8]) noexcept
{
    Floats16 t[8], u[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    }
    for (int i = 0; i < 8; i += 4)
    {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
    for (int i = 0; i < 4; ++i)
    {
        r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
        r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    }
}

[[gnu::always_inline]] inline void loadHalves(Floats16& to, const float* left, const float* right) noexcept
{
    Floats a, b;
    load(a, left);
    load(b, right);
    to = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

[[gnu::always_inline]] inline void storeHalves(float* left, float* right, const Floats16& v) noexcept
{
    store(left, __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7));
    store(right, __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
}

/** dampStep with both channels in one vector. */
[[gnu::always_inline]] inline void dampStepWide(Floats16& last, Floats16& tile, float damp, float feedback,
                                                float in) noexcept
{
    const float undamped = 1.0f - damp;
    last = tile * undamped + last * damp;
    undenormalise(last);
    tile = in + last * feedback;
    undenormalise(tile);
}

/** dampCombs with both channels in one vector: the gathering, the steps and the scattering take
    half the instructions. */
template <Beside With>
[[gnu::always_inline]] inline void dampCombsWide(ReverbStretch& s, const float* input, LimiterEnvelopes* job) noexcept
{
    const int n = s.length;
    Floats16 last;
    loadHalves(last, s.last[0], s.last[1]);
    Floats4 e {}, attack {}, release {};
    if constexpr (With != Beside::nothing)
    {
        e = job->env;
        attack = job->attack;
        release = job->release;
    }
    int k = 0;
    for (; k + 8 <= n; k += 8)
    {
        Floats16 tiles[8];
        for (int j = 0; j < 8; ++j)
            loadHalves(tiles[j], s.comb[0][j] + k, s.comb[1][j] + k);
        transposeHalves(tiles);
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) // unrolled: each tile stays in a register
        {
            dampStepWide(last, tiles[m], s.damp[k + m], s.feedback[k + m], input[k + m]);
            besideStep<With>(job, e, k + m, attack, release);
        }
        transposeHalves(tiles);
        for (int j = 0; j < 8; ++j)
            storeHalves(s.comb[0][j] + k, s.comb[1][j] + k, tiles[j]);
        if constexpr (With == Beside::lagged)
            laggedGains(*job, k);
    }
    for (; k < n; ++k)
    {
        Floats16 tile;
        for (int j = 0; j < 8; ++j)
        {
            tile[j] = s.comb[0][j][k];
            tile[8 + j] = s.comb[1][j][k];
        }
        dampStepWide(last, tile, s.damp[k], s.feedback[k], input[k]);
        for (int j = 0; j < 8; ++j)
        {
            s.comb[0][j][k] = tile[j];
            s.comb[1][j][k] = tile[8 + j];
        }
        besideStep<With>(job, e, k, attack, release);
    }
    storeHalves(s.last[0], s.last[1], last);
}
#endif

/** dampCombs with what runs beside it. */
template <bool Steady>
[[gnu::always_inline]] inline void dampBeside(ReverbStretch& s, const float* input, LimiterEnvelopes* job) noexcept
{
    if (job == nullptr)
        dampCombs<Beside::nothing, Steady>(s, input, nullptr);
    else if (job->lagged)
        dampCombs<Beside::lagged, Steady>(s, input, job);
    else
        dampCombs<Beside::envelopes, Steady>(s, input, job);
}

/** The whole stretch; `Wide` takes the sixteen-lane damping loop. */
template <bool Wide>
[[gnu::always_inline]] inline void reverbStretchBody(ReverbStretch& s) noexcept
{
    const int n = s.length;
    alignas(32) float input[kReverbStretch];

    // The output reads the combs' slots as they were: it is final before the combs are written.
    int k = 0;
    for (; k + 8 <= n; k += 8)
        outputEight(s, input, k);
    for (; k < n; ++k)
        outputOne(s, input, k);
    LimiterEnvelopes* job = s.finished != nullptr ? s.finished(s.context, s.left, s.right, n) : nullptr;

    if constexpr (Wide)
    {
#if SV_DISPATCH_WIDE
        if (job == nullptr)
            dampCombsWide<Beside::nothing>(s, input, nullptr);
        else if (job->lagged)
            dampCombsWide<Beside::lagged>(s, input, job);
        else
            dampCombsWide<Beside::envelopes>(s, input, job);
#endif
    }
    else
    {
        if (s.steady)
            dampBeside<true>(s, input, job);
        else
            dampBeside<false>(s, input, job);
    }
    if (job != nullptr)
        job->ran = true;
}

SV_DISPATCH void reverbStretchNarrow(ReverbStretch& s) noexcept
{
    reverbStretchBody<false>(s);
}

#if SV_DISPATCH_WIDE
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) void reverbStretchWide(ReverbStretch& s) noexcept
{
    reverbStretchBody<true>(s);
}
#endif
} // namespace

bool limiterWideGains() noexcept
{
#if SV_DISPATCH_WIDE
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool reverbWideTiles() noexcept
{
#if SV_DISPATCH_WIDE
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
        && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") && sv::dsp::avx512Allowed();
#else
    return false;
#endif
}

void reverbStretch(ReverbStretch& s) noexcept
{
#if SV_DISPATCH_WIDE
    if (s.wide)
    {
        reverbStretchWide(s);
        return;
    }
#endif
    reverbStretchNarrow(s);
}

//==============================================================================
namespace
{
/** One stretch of envelopes (envelopeStep on each sample). `env` goes in and comes out;
    `envs[k]` is each lane's envelope after sample k. */
void followEnvelopes(Floats4& env, const Floats4* in, Floats4* envs, int n, const Floats4& attack,
                     const Floats4& release) noexcept
{
    Floats4 e = env;
    for (int k = 0; k < n; ++k)
    {
        envelopeStep(e, in[k], attack, release);
        envs[k] = e;
    }
    env = e;
}

/** Each lane of the answer is set when that lane of every one of `envs[0, n)` lies under the
    same lane of `limit` (a NaN does not). */
[[gnu::always_inline]] inline dsp::Ints4 lanesUnder(const Floats4* envs, int n, const Floats4& limit) noexcept
{
    // Four running answers, each taking every fourth step: the loop waits on no chain.
    dsp::Ints4 under[4] = { { -1, -1, -1, -1 }, { -1, -1, -1, -1 }, { -1, -1, -1, -1 }, { -1, -1, -1, -1 } };
    int k = 0;
    for (; k + 4 <= n; k += 4)
        for (int j = 0; j < 4; ++j)
            under[j] &= envs[k + j] < limit;
    for (; k < n; ++k)
        under[0] &= envs[k] < limit;
    return (under[0] & under[1]) & (under[2] & under[3]);
}

/** True when lanes `lane` and `lane + 1` of every one of `envs[0, n)` lie under `threshold`
    (a NaN does not). */
[[gnu::always_inline]] inline bool allUnder(const Floats4* envs, int lane, int n, float threshold) noexcept
{
    const dsp::Ints4 all = lanesUnder(envs, n, Floats4 { threshold, threshold, threshold, threshold });
    return all[lane] != 0 && all[lane + 1] != 0;
}

/** A stage's gain for one envelope over its threshold, times the sample. */
[[gnu::always_inline]] inline float overGain(const LimiterStage& s, float e, float inputValue) noexcept
{
    const float over = e * s.thresholdInverse;
    float g;
    if (s.ratioFour)
    {
        // x^-0.75 = 1 / (sqrt x · sqrt sqrt x), in single precision: within a few float steps
        // of std::pow (4.5 at worst, each operation rounding once), at a fraction of its cost.
        const float root = std::sqrt(over);
        g = 1.0f / (root * std::sqrt(root));
    }
    else
    {
        g = std::pow(over, s.ratioInverse - 1.0f);
    }
    return g * inputValue;
}

#if SV_DISPATCH_WIDE
/** applyStage's loop for x^-0.75, four samples of both channels at a time: the same operations
    lane by lane. Returns the samples done (a multiple of four). */
__attribute__((target("avx2"))) int applyStageFour(const LimiterStage& s, const Floats4* envs, int lane,
                                                   float* left, float* right, int n) noexcept
{
    const __m256 threshold = _mm256_set1_ps(s.threshold);
    const __m256 thresholdInverse = _mm256_set1_ps(s.thresholdInverse);
    const __m256 one = _mm256_set1_ps(1.0f);
    int k = 0;
    for (; k + 4 <= n; k += 4)
    {
        const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(envs + k));     // samples k, k + 1
        const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(envs + k + 2)); // k + 2, k + 3
        const __m256 even = _mm256_permute2f128_ps(a, b, 0x20);                         // k, k + 2
        const __m256 odd = _mm256_permute2f128_ps(a, b, 0x31);                          // k + 1, k + 3
        const __m256 e = lane == 0 ? _mm256_shuffle_ps(even, odd, _MM_SHUFFLE(1, 0, 1, 0))
                                   : _mm256_shuffle_ps(even, odd, _MM_SHUFFLE(3, 2, 3, 2)); // l0 r0 l1 r1 l2 r2 l3 r3
        const __m256 under = _mm256_cmp_ps(e, threshold, _CMP_LT_OQ);
        if (_mm256_movemask_ps(under) == 0xff)
            continue;
        const __m128 l = _mm_loadu_ps(left + k);
        const __m128 r = _mm_loadu_ps(right + k);
        const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_unpacklo_ps(l, r)), _mm_unpackhi_ps(l, r), 1);
        const __m256 root = _mm256_sqrt_ps(_mm256_mul_ps(e, thresholdInverse));
        const __m256 limited = _mm256_mul_ps(_mm256_div_ps(one, _mm256_mul_ps(root, _mm256_sqrt_ps(root))), x);
        const __m256 y = _mm256_blendv_ps(limited, x, under);
        const __m128 low = _mm256_castps256_ps128(y);
        const __m128 high = _mm256_extractf128_ps(y, 1);
        _mm_storeu_ps(left + k, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + k, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    return k;
}
#endif

/** Applies a stage's gains to `n` samples of both channels: lanes `lane` and `lane + 1` of
    `envs` are the left and right envelopes. Under the threshold a sample passes as it is. */
void applyStage(const LimiterStage& s, const Floats4* envs, int lane, float* left, float* right, int n) noexcept
{
    // Most stretches lie wholly under the threshold (a NaN does not): they pass as they are.
    if (allUnder(envs, lane, n, s.threshold))
        return;
    int k = 0;
#if SV_DISPATCH_WIDE
    if (s.ratioFour && s.wide)
        k = applyStageFour(s, envs, lane, left, right, n);
#endif
#if defined(__SSE2__)
    if (s.ratioFour)
    {
        // Two samples of both channels side by side, the same operations as overGain, every
        // lane computed and the sample kept where its envelope lies under the threshold (a NaN
        // does not): no branch per sample, and a pair wholly under it is not written.
        const __m128 threshold = _mm_set1_ps(s.threshold);
        const __m128 thresholdInverse = _mm_set1_ps(s.thresholdInverse);
        for (; k + 2 <= n; k += 2)
        {
            const __m128 a = _mm_load_ps(reinterpret_cast<const float*>(envs + k));
            const __m128 b = _mm_load_ps(reinterpret_cast<const float*>(envs + k + 1));
            const __m128 e = lane == 0 ? _mm_movelh_ps(a, b) : _mm_movehl_ps(b, a); // l0 r0 l1 r1
            const __m128 under = _mm_cmplt_ps(e, threshold);
            if (_mm_movemask_ps(under) == 0xf)
                continue;
            const __m128 l = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(left + k)));
            const __m128 r = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(right + k)));
            const __m128 x = _mm_unpacklo_ps(l, r);
            const __m128 limited = limitedFour(e, thresholdInverse, x);
            const __m128 y = _mm_or_ps(_mm_and_ps(under, x), _mm_andnot_ps(under, limited));
            _mm_store_sd(reinterpret_cast<double*>(left + k), _mm_castps_pd(_mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 0, 2, 0))));
            _mm_store_sd(reinterpret_cast<double*>(right + k), _mm_castps_pd(_mm_shuffle_ps(y, y, _MM_SHUFFLE(3, 1, 3, 1))));
        }
    }
#endif
    for (; k < n; ++k)
    {
        const float el = envs[k][lane], er = envs[k][lane + 1];
        if (!(el < s.threshold))
            left[k] = overGain(s, el, left[k]);
        if (!(er < s.threshold))
            right[k] = overGain(s, er, right[k]);
    }
}
} // namespace

namespace
{
/** Samples k to k + 3 of `p`, zeros from its `length`-th on. */
[[gnu::always_inline]] inline Floats4 rowOrZeros(const float* p, int length, int k) noexcept
{
    if (k + 4 <= length)
        return dsp::loadLanes<Floats4>(p + k);
    Floats4 v {};
    for (int i = 0; k + i < length && i < 4; ++i)
        v[i] = p[k + i];
    return v;
}

/** Fills `in[0, steps)`, steps the longer of the two, with the magnitudes of the first stage's
    samples (`aL`, `aR`, `aLength` of them) in lanes 0 and 1 and the second stage's (`bL`, `bR`)
    in lanes 2 and 3, zeros past each one's end. Whole groups of four are written: `in` holds
    steps rounded up to four. */
[[gnu::always_inline]] inline void gatherMagnitudes(Floats4* in, const float* aL, const float* aR, int aLength,
                                                    const float* bL, const float* bR, int bLength) noexcept
{
    const int steps = std::max(aLength, bLength);
    for (int k = 0; k < steps; k += 4)
    {
        // Four samples of the four inputs, turned so that each vector holds one sample.
        const Floats4 r0 = rowOrZeros(aL, aLength, k);
        const Floats4 r1 = rowOrZeros(aR, aLength, k);
        const Floats4 r2 = rowOrZeros(bL, bLength, k);
        const Floats4 r3 = rowOrZeros(bR, bLength, k);
        const Floats4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
        const Floats4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
        const Floats4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const Floats4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        in[k] = dsp::absolute(Floats4(__builtin_shufflevector(t0, t2, 0, 1, 4, 5)));
        in[k + 1] = dsp::absolute(Floats4(__builtin_shufflevector(t0, t2, 2, 3, 6, 7)));
        in[k + 2] = dsp::absolute(Floats4(__builtin_shufflevector(t1, t3, 0, 1, 4, 5)));
        in[k + 3] = dsp::absolute(Floats4(__builtin_shufflevector(t1, t3, 2, 3, 6, 7)));
    }
}

/** Fills `pairs[0, 2n)` with the magnitudes of `n` samples of both channels, left and right
    side by side. */
[[gnu::always_inline]] inline void gatherPairs(float* pairs, const float* left, const float* right, int n) noexcept
{
    int k = 0;
    for (; k + 4 <= n; k += 4)
    {
        const Floats4 l = dsp::absolute(dsp::loadLanes<Floats4>(left + k));
        const Floats4 r = dsp::absolute(dsp::loadLanes<Floats4>(right + k));
        dsp::storeLanes(pairs + 2 * k, Floats4(__builtin_shufflevector(l, r, 0, 4, 1, 5)));
        dsp::storeLanes(pairs + 2 * k + 4, Floats4(__builtin_shufflevector(l, r, 2, 6, 3, 7)));
    }
    for (; k < n; ++k)
    {
        pairs[2 * k] = std::abs(left[k]);
        pairs[2 * k + 1] = std::abs(right[k]);
    }
}

/** The envelopes after a stretch: a stage given fewer samples than the other keeps its
    envelope after its last one (`before` if it had none). */
[[gnu::always_inline]] inline Floats4 envelopesAfter(const Floats4& before, const Floats4* envs, int aLength,
                                                     int bLength) noexcept
{
    const Floats4 firstAfter = aLength > 0 ? envs[aLength - 1] : before;
    const Floats4 secondAfter = bLength > 0 ? envs[bLength - 1] : before;
    return Floats4 { firstAfter[0], firstAfter[1], secondAfter[2], secondAfter[3] };
}
} // namespace

void limiterStages(const LimiterStage& first, const LimiterStage& second, float* firstEnv, float* secondEnv,
                   float* left, float* right, int n) noexcept
{
    // The envelopes are chains of dependent steps, the gains are not: the four chains run in one
    // vector, and the gains (square roots, a division) follow over the stretch. Stretch s goes
    // through the first stage while stretch s - 1 goes through the second.
    Floats4 env = { firstEnv[0], firstEnv[1], secondEnv[0], secondEnv[1] };
    const Floats4 attack = { first.cteAT, first.cteAT, second.cteAT, second.cteAT };
    const Floats4 release = { first.cteRL, first.cteRL, second.cteRL, second.cteRL };
    alignas(16) Floats4 in[kLimiterStretch];
    alignas(16) Floats4 envs[kLimiterStretch];
    int previous = 0, previousLength = 0; // the stretch waiting for the second stage
    for (int start = 0; start < n || previousLength > 0;)
    {
        const int length = std::min(n - start, kLimiterStretch);
        const int steps = std::max(length, previousLength);
        gatherMagnitudes(in, left + start, right + start, length, left + previous, right + previous, previousLength);
        const Floats4 before = env;
        followEnvelopes(env, in, envs, steps, attack, release);
        env = envelopesAfter(before, envs, length, previousLength);

        if (previousLength > 0)
            applyStage(second, envs, 2, left + previous, right + previous, previousLength);
        if (length > 0)
            applyStage(first, envs, 0, left + start, right + start, length);
        previous = start;
        previousLength = length;
        start += length;
    }
    firstEnv[0] = env[0];
    firstEnv[1] = env[1];
    secondEnv[0] = env[2];
    secondEnv[1] = env[3];
}

namespace
{
/** True when this thread flushes a product below the smallest normal float to zero. */
bool flushesToZero() noexcept
{
    volatile float smallest = std::numeric_limits<float>::min();
    return smallest * 0.5f == 0.0f;
}
} // namespace

bool QuietLimiter::owe(int n) noexcept
{
    for (const float e : { firstEnv[0], firstEnv[1], secondEnv[0], secondEnv[1] })
        if (!std::isfinite(e))
            return false;
    if (idleSteps == 0)
        zeroAfter = stepsToZero();
    idleSteps += n;
    if (zeroAfter >= 0 && idleSteps >= zeroAfter)
    {
        // The steps owed would have ended at zero: taken or not, the envelopes are at rest.
        firstEnv = { 0.0f, 0.0f };
        secondEnv = { 0.0f, 0.0f };
        idleSteps = 0;
    }
    return true;
}

void QuietLimiter::takeOwedSteps() noexcept
{
    if (idleSteps == 0)
        return;
    // What limiterStages does to the envelopes over silence: every lane's magnitude is zero
    // (the first stage's gains leave a zero a zero, so the second stage is given zeros too), so
    // each envelopeStep is e = 0 + cteRL (e - 0), which for an envelope (never negative, never
    // -0: it starts at +0 and each step adds a magnitude) is the product alone, bit for bit.
    Floats4 env = { firstEnv[0], firstEnv[1], secondEnv[0], secondEnv[1] };
    const Floats4 release = { first.cteRL, first.cteRL, second.cteRL, second.cteRL };
    for (int64_t k = 0; k < idleSteps; ++k)
    {
        const Floats4 before = env;
        env = release * env;
        // A step that changes no lane is the last that changes anything.
        if (std::memcmp(&before, &env, sizeof env) == 0)
            break;
    }
    firstEnv = { env[0], env[1] };
    secondEnv = { env[2], env[3] };
    idleSteps = 0;
}

int64_t QuietLimiter::stepsToZero() const noexcept
{
    if (!flushesToZero())
        return -1;
    // A release step rounds c e to the nearest float, at most half a float step (2^-24 of it)
    // above; so after k steps an envelope is at most e (c (1 + 2^-23))^k, and a product below
    // half the smallest normal float is flushed to zero, which the later steps keep.
    const double floor = 0.5 * static_cast<double>(std::numeric_limits<float>::min());
    int64_t most = 0;
    const std::pair<float, float> lanes[] = { { firstEnv[0], first.cteRL }, { firstEnv[1], first.cteRL },
                                              { secondEnv[0], second.cteRL }, { secondEnv[1], second.cteRL } };
    for (const auto& [e, cte] : lanes)
    {
        if (e == 0.0f)
            continue;
        const double ratio = static_cast<double>(cte) * (1.0 + std::ldexp(1.0, -23));
        if (!(ratio < 1.0))
            return -1;
        const double steps = ratio > 0.0 ? std::ceil(std::log(static_cast<double>(e) / floor) / -std::log(ratio)) : 0.0;
        most = std::max(most, static_cast<int64_t>(std::max(steps, 0.0)) + 2);
    }
    return most;
}

namespace
{
/** The output volume and the limiter behind the reverb: given each stretch the reverb has
    finished, it applies the volume and sets up the stretch's envelope pass, which waits for the
    reverb to run it inside its damping loop (else it runs with the next stretch). A stretch that
    the first stage is sure to pass as it is, given while nothing waits for the second stage,
    goes through both stages side by side; any other goes through a lagged pass (see
    LimiterEnvelopes), after which the stretch's last kStageLag samples (with those carried into
    it) wait for the second stage: they lead the next stretch's lagged pass, and the block's
    last ones run alone in `drain`. The same steps as limiterStages, sample for sample (each
    envelope goes sample by sample, so how its steps are grouped changes nothing). */
class LimiterFollower
{
public:
    LimiterFollower(const LimiterStage& firstStage, const LimiterStage& secondStage, float* firstEnvToUse,
                    float* secondEnvToUse, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gainToUse) noexcept
        : first(firstStage), second(secondStage), firstEnv(firstEnvToUse), secondEnv(secondEnvToUse), gain(gainToUse)
    {
        // The lagged pass's gains are x^-0.75: the first stage's ratio is always 4.
        jassert(first.ratioFour);
        job.env = Floats4 { firstEnv[0], firstEnv[1], secondEnv[0], secondEnv[1] };
        job.attack = Floats4 { first.cteAT, first.cteAT, second.cteAT, second.cteAT };
        job.release = Floats4 { first.cteRL, first.cteRL, second.cteRL, second.cteRL };
        job.threshold = first.threshold;
        job.thresholdInverse = first.thresholdInverse;
    }

    /** Takes a stretch the reverb computes, at most kReverbStretch long, and hands back its
        envelope pass, for the reverb to run. */
    static LimiterEnvelopes* finished(void* self, float* left, float* right, int length) noexcept
    {
        auto& follower = *static_cast<LimiterFollower*>(self);
        applyStereoGain(follower.gain, left, right, length);
        follower.advance(left, right, length);
        return &follower.job;
    }

    /** Takes the next `length` samples of the reverb's output. */
    void take(float* left, float* right, int length) noexcept
    {
        for (int start = 0; start < length;)
        {
            const int m = std::min(length - start, kReverbStretch);
            applyStereoGain(gain, left + start, right + start, m);
            advance(left + start, right + start, m);
            start += m;
        }
    }

    /** Runs what waits through both stages, and keeps the envelopes. */
    void drain() noexcept
    {
        finishPass();
        if (waiting > 0)
        {
            // The samples the second stage has yet to take, alone.
            float* left = last.left + last.length - waiting;
            float* right = last.right + last.length - waiting;
            const Floats4 before = job.env;
            gatherMagnitudes(job.in, nullptr, nullptr, 0, left, right, waiting);
            followEnvelopes(job.env, job.in, job.envs, waiting, job.attack, job.release);
            job.env = envelopesAfter(before, job.envs, 0, waiting);
            applyStage(second, job.envs, 2, left, right, waiting);
            waiting = 0;
        }
        firstEnv[0] = job.env[0];
        firstEnv[1] = job.env[1];
        secondEnv[0] = job.env[2];
        secondEnv[1] = job.env[3];
    }

private:
    struct Span
    {
        float* left = nullptr;
        float* right = nullptr;
        int length = 0;
    };

    enum class Pass
    {
        none,
        both,  ///< the stretch through both stages, side by side
        lagged ///< the stretch through the first stage, the second following (LimiterEnvelopes)
    };

    /** Finishes the waiting pass, then sets up one for the next stretch (the samples right after
        the last one). */
    void advance(float* left, float* right, int length) noexcept
    {
        finishPass();
        if (length > 0)
            startPass(left, right, length);
    }

    /** A stretch that the first stage is sure to pass as it is (its envelopes start under the
        threshold and every sample lies under it, so they stay there) is its own input to the
        second stage: given while nothing waits for the second stage, both stages take it in
        the same pass, and nothing waits after it. Any other stretch takes a lagged pass, led by
        the samples that wait for the second stage, which lie just before it. */
    void startPass(float* left, float* right, int n) noexcept
    {
        jassert(waiting == 0 || (left == last.left + last.length && right == last.right + last.length));
        last = Span { left, right, n };
        job.steps = n;
        job.ran = false;
        job.lagged = false;
        if (waiting == 0 && job.env[0] < first.threshold && job.env[1] < first.threshold
            && gatherBoth(job.first, left, right, n, first.threshold))
        {
            pass = Pass::both;
            return;
        }
        pass = Pass::lagged;
        job.lagged = true;
        job.left = left;
        job.right = right;
        job.idle = kStageLag - waiting;
        gatherPairs(job.first, left, right, n);
        for (int i = 0; i < job.idle; ++i) // the second stage sits out: its own envelope in
        {
            job.second[2 * i] = job.env[2];
            job.second[2 * i + 1] = job.env[3];
        }
        for (int i = 0; i < waiting; ++i)
        {
            job.second[2 * (job.idle + i)] = std::abs(left[i - waiting]);
            job.second[2 * (job.idle + i) + 1] = std::abs(right[i - waiting]);
        }
    }

    /** Runs the waiting pass if the reverb did not, and applies its gains. */
    void finishPass() noexcept
    {
        const Pass finishing = pass;
        pass = Pass::none;
        if (finishing == Pass::none)
            return;
        const Floats4 before = job.env;
        const int n = last.length;
        if (finishing == Pass::both)
        {
            if (!job.ran)
                followBoth(job);
            finishBoth(before);
            return;
        }
        if (!job.ran)
            followLagged(job);
        job.env = job.envs[n - 1]; // the second stage's lanes stand still while it sits out
        // The first stage's gains onto the samples after the last whole group (the groups took
        // theirs in the pass).
        const int grouped = n - n % kGainGroup;
        if (grouped < n)
            applyStage(first, job.envs + grouped, 0, last.left + grouped, last.right + grouped, n - grouped);
        // The second stage's onto the samples it took: from the ones carried in, to kStageLag
        // before the stretch's end.
        const int carried = kStageLag - job.idle;
        const int taken = n + carried - kStageLag;
        if (taken > 0)
            applyStage(second, job.envs + job.idle, 2, last.left - carried, last.right - carried, taken);
        waiting = std::min(n + carried, kStageLag);
    }

    /** Fills `pairs[0, 2n)` with the magnitudes of the stretch, left and right side by side
        (each step of a pass of both stages gives them to both); true when every one lies under
        `threshold` (a NaN does not). */
    static bool gatherBoth(float* pairs, const float* left, const float* right, int n, float threshold) noexcept
    {
        const Floats4 limit = { threshold, threshold, threshold, threshold };
        dsp::Ints4 under = { -1, -1, -1, -1 };
        int k = 0;
        for (; k + 4 <= n; k += 4)
        {
            const Floats4 l = dsp::absolute(dsp::loadLanes<Floats4>(left + k));
            const Floats4 r = dsp::absolute(dsp::loadLanes<Floats4>(right + k));
            under &= (l < limit) & (r < limit);
            dsp::storeLanes(pairs + 2 * k, Floats4(__builtin_shufflevector(l, r, 0, 4, 1, 5)));
            dsp::storeLanes(pairs + 2 * k + 4, Floats4(__builtin_shufflevector(l, r, 2, 6, 3, 7)));
        }
        for (; k < n; ++k)
        {
            const float l = std::abs(left[k]), r = std::abs(right[k]);
            pairs[2 * k] = l;
            pairs[2 * k + 1] = r;
            under &= Floats4 { l, r, l, r } < limit;
        }
        return under[0] != 0 && under[1] != 0 && under[2] != 0 && under[3] != 0;
    }

    /** Ends a pass in which both stages took the stretch; `before` is the envelopes before it. */
    void finishBoth(const Floats4& before) noexcept
    {
        const int n = last.length;
        float* left = last.left;
        float* right = last.right;
        // Both stages' envelopes against their thresholds in one pass.
        const dsp::Ints4 under
            = lanesUnder(job.envs, n, Floats4 { first.threshold, first.threshold, second.threshold, second.threshold });
        if (under[0] != 0 && under[1] != 0)
        {
            job.env = job.envs[n - 1];
            if (!(under[2] != 0 && under[3] != 0))
                applyStage(second, job.envs, 2, left, right, n);
            return;
        }
        // Every step of the envelope lies between the one before and the sample, so this is not
        // expected; if rounding ever lifts one over the threshold, the first stage's gains apply
        // and the second stage follows again on its output.
        applyStage(first, job.envs, 0, left, right, n);
        Floats4 e = before;
        for (int k = 0; k < n; ++k)
        {
            envelopeStep(e, dsp::absolute(Floats4 { 0.0f, 0.0f, left[k], right[k] }), job.attack, job.release);
            job.envs[k][2] = e[2];
            job.envs[k][3] = e[3];
        }
        job.env = job.envs[n - 1];
        applyStage(second, job.envs, 2, left, right, n);
    }

    const LimiterStage& first;
    const LimiterStage& second;
    float* firstEnv;
    float* secondEnv;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gain;
    Span last;          ///< the stretch last given
    Pass pass = Pass::none; ///< the pass set up for `last`, waiting to be finished
    int waiting = 0;    ///< samples at the end of `last` that the second stage has yet to take
    LimiterEnvelopes job;
};
} // namespace

void reverbThenLimiter(QuietReverb& reverb, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gain,
                       QuietLimiter& limiter, float* left, float* right, int n, bool shortcuts) noexcept
{
    LimiterFollower follower(limiter.first, limiter.second, limiter.firstEnv.data(), limiter.secondEnv.data(), gain);
    const int reached = reverb.process(left, right, n, shortcuts, follower);
    follower.take(left + reached, right + reached, n - reached);
    follower.drain();
    limiter.finish(left, right, n);
}

//==============================================================================
namespace
{
/** x * gain over `n` samples, eight then four at a time, then one by one. */
[[gnu::always_inline]] inline void scaleLoop(float* x, float gain, int n) noexcept
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        Floats v;
        load(v, x + i);
        store(x + i, v * gain);
    }
    for (; i < n; ++i)
        x[i] *= gain;
}

/** x * gain, then clipped to ±1: where juce::FloatVectorOperations::clip takes four samples at
    a time (all but the last n % 4) as _mm_max_ps(_mm_min_ps(x, 1), -1), a NaN becomes 1 (each
    picks its second operand when the compare fails); the last ones as jmax(jmin(x, 1), -1),
    which keeps a NaN. */
[[gnu::always_inline]] inline void scaleAndClipLoop(float* x, float gain, int n) noexcept
{
    const int whole = n - n % 4;
    const Floats high = { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    const Floats low = -high;
    int i = 0;
    for (; i + 8 <= whole; i += 8)
    {
        Floats v;
        load(v, x + i);
        v *= gain;
        v = v < high ? v : high;
        v = v > low ? v : low;
        store(x + i, v);
    }
    for (; i < whole; ++i)
    {
        float v = x[i] * gain;
        v = v < 1.0f ? v : 1.0f;
        x[i] = v > -1.0f ? v : -1.0f;
    }
    for (; i < n; ++i)
    {
        const float v = x[i] * gain;
        const float m = 1.0f < v ? 1.0f : v;
        x[i] = m < -1.0f ? -1.0f : m;
    }
}
} // namespace

SV_DISPATCH void scaleStereo(float* left, float* right, float gain, int n) noexcept
{
    scaleLoop(left, gain, n);
    scaleLoop(right, gain, n);
}

SV_DISPATCH void scaleAndClipStereo(float* left, float* right, float gain, int n) noexcept
{
    scaleAndClipLoop(left, gain, n);
    scaleAndClipLoop(right, gain, n);
}

namespace
{
/** One sample through a section in transposed direct form II, as juce::dsp::IIR::Filter. */
[[gnu::always_inline]] inline float biquad(const float (&c)[5], float (&s)[2], float x) noexcept
{
    const float y = (c[0] * x) + s[0];
    s[0] = (c[1] * x) - (c[3] * y) + s[1];
    s[1] = (c[2] * x) - (c[4] * y);
    return y;
}

template <bool Bass, bool Treble>
void runShelves(ToneShelves::Section& bass, ToneShelves::Section& treble, float* left, float* right, int n) noexcept
{
    // Both channels in one loop: their chains of dependent steps overlap.
    float bl[2] = { bass.state[0][0], bass.state[0][1] }, br[2] = { bass.state[1][0], bass.state[1][1] };
    float tl[2] = { treble.state[0][0], treble.state[0][1] }, tr[2] = { treble.state[1][0], treble.state[1][1] };
    for (int i = 0; i < n; ++i)
    {
        float l = left[i], r = right[i];
        if constexpr (Bass)
        {
            l = biquad(bass.c, bl, l);
            r = biquad(bass.c, br, r);
        }
        if constexpr (Treble)
        {
            l = biquad(treble.c, tl, l);
            r = biquad(treble.c, tr, r);
        }
        left[i] = l;
        right[i] = r;
    }
    if constexpr (Bass)
    {
        bass.state[0][0] = bl[0];
        bass.state[0][1] = bl[1];
        bass.state[1][0] = br[0];
        bass.state[1][1] = br[1];
    }
    if constexpr (Treble)
    {
        treble.state[0][0] = tl[0];
        treble.state[0][1] = tl[1];
        treble.state[1][0] = tr[0];
        treble.state[1][1] = tr[1];
    }
}

float shelfGain(float db) noexcept
{
    return db > -100.0f ? std::pow(10.0f, db / 20.0f) : 0.0f;
}

/** The six coefficients b0, b1, b2, a0, a1, a2 reduced as juce::dsp::IIR::Coefficients does. */
void normalise(float (&c)[5], const std::array<float, 6>& v) noexcept
{
    const float a0Inv = v[3] != 0.0f ? 1.0f / v[3] : 0.0f;
    c[0] = v[0] * a0Inv;
    c[1] = v[1] * a0Inv;
    c[2] = v[2] * a0Inv;
    c[3] = v[4] * a0Inv;
    c[4] = v[5] * a0Inv;
}
} // namespace

bool ToneShelves::Section::stateBelow(float floor) const noexcept
{
    return std::abs(state[0][0]) <= floor && std::abs(state[0][1]) <= floor && std::abs(state[1][0]) <= floor
        && std::abs(state[1][1]) <= floor;
}

void ToneShelves::prepare(double rate) noexcept
{
    sampleRate = rate;
    bass.db = 1000.0f;
    treble.db = 1000.0f;
    reset();
}

void ToneShelves::setGains(float bassDb, float trebleDb) noexcept
{
    using Maker = juce::dsp::IIR::ArrayCoefficients<float>;
    if (!(bassDb == bass.db))
    {
        bass.db = bassDb;
        normalise(bass.c, Maker::makeLowShelf(sampleRate, 150.0f, 0.7f, shelfGain(bassDb)));
        bass.resting = bass.neutral() && bass.stateBelow(0.0f);
    }
    if (!(trebleDb == treble.db))
    {
        treble.db = trebleDb;
        normalise(treble.c, Maker::makeHighShelf(sampleRate, 4000.0f, 0.7f, shelfGain(trebleDb)));
        treble.resting = treble.neutral() && treble.stateBelow(0.0f);
    }
}

void ToneShelves::reset() noexcept
{
    bass.clear();
    treble.clear();
    bass.resting = bass.neutral();
    treble.resting = treble.neutral();
}

bool ToneShelves::isAtRest() const noexcept
{
    return bass.stateBelow(0.0f) && treble.stateBelow(0.0f);
}

void ToneShelves::settle(float* left, float* right, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        for (Section* s : { &bass, &treble })
        {
            if (s->resting)
                continue;
            left[i] = biquad(s->c, s->state[0], left[i]);
            right[i] = biquad(s->c, s->state[1], right[i]);
            if (s->neutral() && s->stateBelow(kNeutralFloor))
            {
                s->clear();
                s->resting = true;
            }
        }
    }
}

void ToneShelves::process(float* left, float* right, int n, bool shortcuts) noexcept
{
    if (n <= 0)
        return;
    if (!shortcuts)
    {
        runShelves<true, true>(bass, treble, left, right, n);
        return;
    }
    if ((bass.neutral() && !bass.resting) || (treble.neutral() && !treble.resting))
    {
        settle(left, right, n);
        return;
    }
    // Silence through a shelf at rest is silence, and leaves it at rest.
    const bool silentIn = isSilentBlock(left, n) && isSilentBlock(right, n);
    const bool runBass = !bass.resting && !(silentIn && bass.stateBelow(0.0f));
    const bool runTreble = !treble.resting && !(silentIn && !runBass && treble.stateBelow(0.0f));
    if (runBass && runTreble)
        runShelves<true, true>(bass, treble, left, right, n);
    else if (runBass)
        runShelves<true, false>(bass, treble, left, right, n);
    else if (runTreble)
        runShelves<false, true>(bass, treble, left, right, n);
}
} // namespace sv
