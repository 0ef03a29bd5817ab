#include "plugin/QuietEffects.h"

#include "simd/Dispatch.h"
#include "simd/Lanes.h"

#include <algorithm>
#if defined(__SSE2__)
  #include <emmintrin.h>
#endif

namespace sv
{
namespace
{
using dsp::Floats;
using dsp::loadLanes;
using dsp::storeLanes;

static_assert(kReverbCombs == dsp::kLanes, "one comb per lane");

/** Transposes an 8 × 8 tile: row r's lane k becomes row k's lane r. */
[[gnu::always_inline]] inline void transpose(Floats (&r)[8]) noexcept
{
    Floats t[8], u[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
    {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i)
    {
        r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

/** Each comb's slots for the stretch, side by side: `tiles[k]` holds slot k of combs 0 to 7. */
[[gnu::always_inline]] inline void gatherCombs(float* const (&comb)[kReverbCombs], Floats* tiles, int n) noexcept
{
    int k = 0;
    for (; k + 8 <= n; k += 8)
    {
        Floats r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = loadLanes<Floats>(comb[j] + k);
        transpose(r);
        for (int m = 0; m < 8; ++m)
            tiles[k + m] = r[m];
    }
    for (; k < n; ++k)
        for (int j = 0; j < 8; ++j)
            tiles[k][j] = comb[j][k];
}

/** Writes the tiles back into the combs' lines. */
[[gnu::always_inline]] inline void scatterCombs(float* const (&comb)[kReverbCombs], const Floats* tiles, int n) noexcept
{
    int k = 0;
    for (; k + 8 <= n; k += 8)
    {
        Floats r[8];
        for (int m = 0; m < 8; ++m)
            r[m] = tiles[k + m];
        transpose(r);
        for (int j = 0; j < 8; ++j)
            storeLanes(comb[j] + k, r[j]);
    }
    for (; k < n; ++k)
        for (int j = 0; j < 8; ++j)
            comb[j][k] = tiles[k][j];
}

/** x + 0.1 - 0.1: the reverb's anti-denormal rounding (the argument by reference: vectors
    passed by value draw GCC's ABI note). */
template <typename T>
[[gnu::always_inline]] inline T undenormalise(const T& x) noexcept
{
    T y = x + 0.1f;
    y -= 0.1f;
    return y;
}

/** The all-pass over the stretch, in place on `x`; `slot` its line from the current slot. */
[[gnu::always_inline]] inline void allPass(float* slot, float* x, int n) noexcept
{
    int k = 0;
    for (; k + 8 <= n; k += 8)
    {
        const Floats buffered = loadLanes<Floats>(slot + k);
        const Floats in = loadLanes<Floats>(x + k);
        storeLanes(slot + k, undenormalise(in + buffered * 0.5f));
        storeLanes(x + k, buffered - in);
    }
    for (; k < n; ++k)
    {
        const float buffered = slot[k];
        const float in = x[k];
        slot[k] = undenormalise(in + buffered * 0.5f);
        x[k] = buffered - in;
    }
}
} // namespace

SV_DISPATCH void reverbStretch(ReverbStretch& s) noexcept
{
    const int n = s.length;
    alignas(32) float input[kReverbStretch];
    alignas(32) float out[2][kReverbStretch];
    alignas(32) Floats tiles[2][kReverbStretch];

    for (int k = 0; k < n; ++k)
        input[k] = (s.left[k] + s.right[k]) * s.gain;

    for (int c = 0; c < 2; ++c)
    {
        // Each comb gives out the slot it reads; the channel's output adds them in comb order.
        int k = 0;
        for (; k + 8 <= n; k += 8)
        {
            Floats sum = {};
            for (int j = 0; j < kReverbCombs; ++j)
                sum += loadLanes<Floats>(s.comb[c][j] + k);
            storeLanes(out[c] + k, sum);
        }
        for (; k < n; ++k)
        {
            float sum = 0.0f;
            for (int j = 0; j < kReverbCombs; ++j)
                sum += s.comb[c][j][k];
            out[c][k] = sum;
        }
        gatherCombs(s.comb[c], tiles[c], n);
    }

    // The damping low-passes, sample after sample, the combs and both channels side by side;
    // each tile's slots are replaced by what the combs write.
    Floats last0 = loadLanes<Floats>(s.last[0]);
    Floats last1 = loadLanes<Floats>(s.last[1]);
    for (int k = 0; k < n; ++k)
    {
        const float damp = s.damp[k];
        const float undamped = 1.0f - damp;
        const float feedback = s.feedback[k];
        const float in = input[k];
        last0 = undenormalise(tiles[0][k] * undamped + last0 * damp);
        last1 = undenormalise(tiles[1][k] * undamped + last1 * damp);
        tiles[0][k] = undenormalise(in + last0 * feedback);
        tiles[1][k] = undenormalise(in + last1 * feedback);
    }
    storeLanes(s.last[0], last0);
    storeLanes(s.last[1], last1);

    for (int c = 0; c < 2; ++c)
    {
        scatterCombs(s.comb[c], tiles[c], n);
        for (int j = 0; j < kReverbAllPasses; ++j)
            allPass(s.pass[c][j], out[c], n);
    }

    int k = 0;
    for (; k + 8 <= n; k += 8)
    {
        const Floats outL = loadLanes<Floats>(out[0] + k), outR = loadLanes<Floats>(out[1] + k);
        const Floats wet1 = loadLanes<Floats>(s.wet1 + k), wet2 = loadLanes<Floats>(s.wet2 + k);
        const Floats dry = loadLanes<Floats>(s.dry + k);
        storeLanes(s.left + k, outL * wet1 + outR * wet2 + loadLanes<Floats>(s.left + k) * dry);
        storeLanes(s.right + k, outR * wet1 + outL * wet2 + loadLanes<Floats>(s.right + k) * dry);
    }
    for (; k < n; ++k)
    {
        const float outL = out[0][k], outR = out[1][k];
        s.left[k] = outL * s.wet1[k] + outR * s.wet2[k] + s.left[k] * s.dry[k];
        s.right[k] = outR * s.wet1[k] + outL * s.wet2[k] + s.right[k] * s.dry[k];
    }
}

//==============================================================================
namespace
{
using Floats4 = dsp::Floats4;

/** The limiter's stretch: the envelopes of both stages run side by side in one four-lane
    vector (first stage left and right, second stage left and right), the second stage one
    stretch behind the first, whose output it reads. */
constexpr int kLimiterStretch = 64;

/** One stretch of envelopes: lane by lane the peak ballistics follower of each stage,
    e = |x| + cte (e - |x|) with cte the attack constant where |x| exceeds e, else the release
    one. `env` goes in and comes out; `envs[k]` is each lane's envelope after sample k. */
void followEnvelopes(Floats4& env, const Floats4* in, Floats4* envs, int n, const Floats4& attack,
                     const Floats4& release) noexcept
{
    // Both steps computed and one chosen: the compare runs beside them, off the chain.
    Floats4 e = env;
    for (int k = 0; k < n; ++k)
    {
        const Floats4 x = in[k];
        const Floats4 toward = e - x;
        const Floats4 attacked = x + attack * toward;
        const Floats4 released = x + release * toward;
        e = x > e ? attacked : released;
        envs[k] = e;
    }
    env = e;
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

/** Applies a stage's gains to `n` samples of both channels: lanes `lane` and `lane + 1` of
    `envs` are the left and right envelopes. Under the threshold a sample passes as it is. */
void applyStage(const LimiterStage& s, const Floats4* envs, int lane, float* left, float* right, int n) noexcept
{
#if defined(__SSE2__)
    if (s.ratioFour)
    {
        // Two samples of both channels side by side: the same operations as overGain.
        const __m128 thresholdInverse = _mm_set1_ps(s.thresholdInverse);
        const __m128 one = _mm_set1_ps(1.0f);
        for (int k = 0; k < n; k += 2)
        {
            const int next = std::min(k + 1, n - 1);
            const float el0 = envs[k][lane], er0 = envs[k][lane + 1];
            const float el1 = envs[next][lane], er1 = envs[next][lane + 1];
            if (el0 < s.threshold && er0 < s.threshold && el1 < s.threshold && er1 < s.threshold)
                continue;
            const __m128 over = _mm_mul_ps(_mm_setr_ps(el0, er0, el1, er1), thresholdInverse);
            const __m128 root = _mm_sqrt_ps(over);
            alignas(16) float g[4];
            _mm_store_ps(g, _mm_div_ps(one, _mm_mul_ps(root, _mm_sqrt_ps(root))));
            if (!(el0 < s.threshold))
                left[k] = g[0] * left[k];
            if (!(er0 < s.threshold))
                right[k] = g[1] * right[k];
            if (next == k)
                break;
            if (!(el1 < s.threshold))
                left[next] = g[2] * left[next];
            if (!(er1 < s.threshold))
                right[next] = g[3] * right[next];
        }
        return;
    }
#endif
    for (int k = 0; k < n; ++k)
    {
        const float el = envs[k][lane], er = envs[k][lane + 1];
        if (!(el < s.threshold))
            left[k] = overGain(s, el, left[k]);
        if (!(er < s.threshold))
            right[k] = overGain(s, er, right[k]);
    }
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
        int k = 0;
        if (length == previousLength)
            for (; k + 4 <= steps; k += 4)
            {
                // Four samples of the four inputs, turned so that each vector holds one sample.
                Floats4 r0 = dsp::loadLanes<Floats4>(left + start + k);
                Floats4 r1 = dsp::loadLanes<Floats4>(right + start + k);
                Floats4 r2 = dsp::loadLanes<Floats4>(left + previous + k);
                Floats4 r3 = dsp::loadLanes<Floats4>(right + previous + k);
                const Floats4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
                const Floats4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
                const Floats4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
                const Floats4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
                in[k] = dsp::absolute(Floats4(__builtin_shufflevector(t0, t2, 0, 1, 4, 5)));
                in[k + 1] = dsp::absolute(Floats4(__builtin_shufflevector(t0, t2, 2, 3, 6, 7)));
                in[k + 2] = dsp::absolute(Floats4(__builtin_shufflevector(t1, t3, 0, 1, 4, 5)));
                in[k + 3] = dsp::absolute(Floats4(__builtin_shufflevector(t1, t3, 2, 3, 6, 7)));
            }
        for (; k < steps; ++k)
        {
            const float l1 = k < length ? left[start + k] : 0.0f;
            const float r1 = k < length ? right[start + k] : 0.0f;
            const float l2 = k < previousLength ? left[previous + k] : 0.0f;
            const float r2 = k < previousLength ? right[previous + k] : 0.0f;
            in[k] = dsp::absolute(Floats4 { l1, r1, l2, r2 });
        }
        const Floats4 before = env;
        followEnvelopes(env, in, envs, steps, attack, release);
        // A stage given fewer samples than the other keeps its envelope after its last one.
        const Floats4 firstAfter = length > 0 ? envs[length - 1] : before;
        const Floats4 secondAfter = previousLength > 0 ? envs[previousLength - 1] : before;
        env = Floats4 { firstAfter[0], firstAfter[1], secondAfter[2], secondAfter[3] };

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

//==============================================================================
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
