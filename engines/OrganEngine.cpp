#include "engines/OrganEngine.h"
#include "engines/dsp/FastTanh.h"
#include "engines/dsp/Noise.h"
#include "simd/Dispatch.h"

#include <algorithm>
#include <cmath>

// Steady generators go eight samples at a time with AVX2 where the CPU has it (chosen once in
// prepare): the same arithmetic lane by lane as the one-sample loop.
#if SV_DISPATCH_WIDE && defined(__x86_64__)
  #define SV_ORGAN_WIDE 1
  #include <immintrin.h>
#else
  #define SV_ORGAN_WIDE 0
#endif

namespace sv::organ
{
namespace
{
constexpr double kTwoPi = 6.283185307179586;

/** Drawbar positions 0..8 on a 0..127 scale. */
constexpr int kDrawbarSteps[9] = { 0, 3, 6, 13, 22, 39, 62, 87, 127 };
/** Semitone offset of each drawbar's footage from 8'. */
constexpr int kFootageSemis[9] = { -12, 7, 0, 12, 19, 24, 28, 31, 36 };
/** Frequency ratio of each pipe rank to the 8' pitch. */
constexpr double pipeRatio[9] = { 0.5, 1.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0 };
/** Tonewheel gear ratios {numerator, denominator} for the notes C..B of a wheel octave. */
constexpr int kGear[12][2] = { { 85, 104 }, { 71, 82 }, { 67, 73 },  { 105, 108 },
                               { 103, 100 }, { 84, 77 }, { 74, 64 }, { 98, 80 },
                               { 96, 74 },  { 88, 64 }, { 67, 46 }, { 108, 70 } };
constexpr int kNumWheels = 91;

/** Footages (semitones from 8') sounded by each of the four Vox contacts. */
constexpr int voxParts[4] = { 1, 1, 1, 4 };
constexpr int voxFootages[4][4] = { { -12 }, { 0 }, { 12 }, { 19, 24, 28, 36 } };

/** Farfisa tabs: pitch, timbre (0 flute, 1 oboe, 2 trumpet, 3 strings) and fixed level. */
struct FarfTab
{
    int semis;
    int timbre;
    float level;
};
constexpr FarfTab farfTabs[9] = { { -12, 0, 0.8f }, { -12, 3, 0.7f }, { 0, 0, 0.8f },
                                  { 0, 1, 0.7f },   { 0, 2, 0.7f },   { 0, 3, 0.7f },
                                  { 12, 0, 0.7f },  { 12, 3, 0.6f },  { 19, 0, 0.6f } };

/** Vibrato/chorus depth of V1/C1, V2/C2 and V3/C3. */
constexpr double depthMs[3] = { 0.35, 0.65, 1.0 };

enum Model
{
    kB3 = 0,
    kVox = 1,
    kFarfisa = 2,
    kPipe1 = 3,
    kPipe2 = 4,
    kB3Bass = 5
};

constexpr std::array<Voicing, 6> v { {
    { 0, 9, 0.15, 0.3, 500.0, 3.0, true, 0.0f, true, 13, 6.9, true, 0.0087376106f },
    { 1, 4, 2.0, 8.0, 500.0, 0.0, false, 0.0f, false, 13, 6.1, true, 0.0079432823f },
    { 2, 9, 1.5, 6.0, 500.0, 0.0, false, 0.0f, false, 13, 6.2, false, 0.0079432823f },
    { 3, 9, 35.0, 90.0, 900.0, 0.0, false, 0.05f, false, 13, 5.2, false, 0.0071489541f },
    { 4, 9, 55.0, 90.0, 900.0, 0.0, false, 0.03f, false, 13, 5.2, false, 0.0071489541f },
    { 5, 9, 0.15, 0.3, 500.0, 3.0, true, 0.0f, false, 1, 6.9, true, 0.0087376106f },
} };

constexpr int kNumHarmonicSets = 28;
constexpr int kPipe1Sets = 10; // 10..18: one set per rank
constexpr int kPipe2Sets = 19; // 19..27

/** Harmonic amplitudes (harmonic 1, 2, 3, …) of every timbre, built once per process. */
const std::vector<float>& harmonics(int index)
{
    static const std::array<std::vector<float>, kNumHarmonicSets> sets = [] {
        std::array<std::vector<float>, kNumHarmonicSets> s;
        s[0] = { 1.0f, 0.15f, 0.525f, 0.061f, 0.243f, 0.009f, 0.11f, 0.013f, 0.05f, 0.014f, 0.021f };
        s[1] = { 1.0f, 0.164f, 0.027f, 0.006f };
        s[2] = { 1.0f, 0.112f, 0.014f, 0.006f };
        s[3] = { 1.0f, 0.018f, 0.0018f };
        for (int n = 1; n <= 12; ++n)
            s[4].push_back(n % 2 == 1 ? float(1.0 / (n * n)) : 0.0f);
        for (int n = 1; n <= 24; ++n)
            s[5].push_back(float(1.0 / n));
        s[6] = { 1.0f, 0.12f, 0.05f, 0.02f };
        s[7] = { 0.6f, 0.9f, 0.9f, 0.9f, 0.2f };
        for (int n = 6; n <= 16; ++n)
            s[7].push_back(float(1.0 / n));
        s[8] = { 0.85f, 0.9f, 0.95f, 1.0f, 1.05f, 1.1f };
        for (int n = 7; n <= 20; ++n)
            s[8].push_back(float(3.0 / n));
        s[9] = { 0.21f };
        for (int n = 2; n <= 32; ++n)
            s[9].push_back(float(0.6 / std::sqrt(double(n))));

        const std::vector<float> stopped { 1.0f, 0.0f, 0.3f, 0.0f, 0.12f, 0.0f, 0.05f };
        const std::vector<float> principal { 1.0f, 0.55f, 0.35f, 0.22f, 0.14f, 0.09f, 0.06f, 0.04f };
        const std::vector<float>& flute = s[6];
        const std::vector<float>* pipe1[9] = { &stopped, &flute, &principal, &principal, &flute,
                                               &principal, &flute, &flute, &principal };
        for (int r = 0; r < 9; ++r)
        {
            s[kPipe1Sets + r] = *pipe1[r];
            s[kPipe2Sets + r] = r < 2 ? stopped : flute;
        }
        return s;
    }();
    return sets[size_t(index)];
}

/** Frequency of tonewheel 1..91. */
double tonewheelHz(int wheel)
{
    const int i = wheel - 1;
    if (wheel <= 84)
    {
        const int* g = kGear[i % 12];
        return 20.0 * std::ldexp(1.0, i / 12 + 1) * g[0] / g[1];
    }
    const int* g = kGear[i % 12 + 5];
    return 3840.0 * g[0] / g[1];
}

double noteHz(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

/** Frequency and harmonic set of generator index i of a voicing; frequency 0 when unused. */
std::pair<double, int> generatorOf(int model, int i)
{
    switch (model)
    {
        case kB3:
        case kB3Bass:
            if (i < 1 || i > kNumWheels)
                return { 0.0, 0 };
            return { tonewheelHz(i), i <= 12 ? 0 : i <= 16 ? 1 : i <= 24 ? 2 : 3 };
        case kVox:
            if (i > 255)
                return { 0.0, 0 };
            return { noteHz(i % 128), i < 128 ? 4 : 5 };
        case kFarfisa:
            if (i > 511)
                return { 0.0, 0 };
            return { noteHz(i % 128), 6 + i / 128 };
        default:
        {
            const int r = i / 128;
            if (r > 8)
                return { 0.0, 0 };
            return { noteHz(i % 128) * pipeRatio[r], (model == kPipe1 ? kPipe1Sets : kPipe2Sets) + r };
        }
    }
}

int foldWheel(int w, int lowestWheel)
{
    while (w > kNumWheels)
        w -= 12;
    while (w < lowestWheel)
        w += 12;
    return w;
}

int foldNote(int note, int low, int high)
{
    while (note > high)
        note -= 12;
    while (note < low)
        note += 12;
    return note;
}

/** Level 0..1 of a drawbar setting; settings of 0 or below, or NaN, give nothing. */
float drawbarLevel(float setting)
{
    if (!(setting > 0.0f))
        return 0.0f;
    const float s = std::min(setting, 8.0f);
    const int q = std::clamp(int(std::floor(s)), 0, 8);
    const int next = kDrawbarSteps[std::min(q, 7) + 1];
    return (float(kDrawbarSteps[q]) + (s - float(q)) * float(next - kDrawbarSteps[q])) / 127.0f;
}

/** Limits a setting to what the engine can play, so that bad values cannot index tables and
    equal settings compare equal (a NaN never would). */
OrganParams sanitised(const OrganParams& p)
{
    OrganParams q = p;
    if (q.model >= v.size())
        q.model = 0;
    for (float& d : q.drawbars)
        d = d > 0.0f ? std::min(d, 8.0f) : 0.0f;
    if (!(std::isfinite(q.volumeDb) && q.volumeDb > -120.0f))
        q.volumeDb = -120.0f;
    q.octave = std::clamp(q.octave, int32_t(-2), int32_t(2));
    q.click = q.click > 0.0f ? std::min(q.click, 1.0f) : 0.0f;
    return q;
}
} // namespace

const std::array<Voicing, 6>& voicings() noexcept
{
    return v;
}

OrganEngine::OrganEngine()
{
    // Ranks stay within 30 Hz..8 kHz by whole octaves, then within the key range.
    for (int rank = 0; rank < 9; ++rank)
        for (int i = 0; i < kNoteSpan; ++i)
        {
            int n = kLowestNote + i;
            while (noteHz(n) * pipeRatio[rank] > 8000.0)
                n -= 12;
            while (noteHz(n) * pipeRatio[rank] < 30.0)
                n += 12;
            pipeNotes[size_t(rank)][size_t(i)] = int16_t(foldNote(n, 0, 127));
        }
}

const Voicing& OrganEngine::voicing() const noexcept
{
    return v[params.model < v.size() ? params.model : 0];
}

/** Which wavetable each generator index of each voicing reads, as (harmonic set, harmonic
    count) with set -1 where the index never sounds, and which pairs are needed at all. */
struct OrganEngine::TablePlan
{
    std::array<std::vector<std::pair<int, int>>, kNumVoicings> needs;
    std::array<std::vector<bool>, kNumHarmonicSets> countsUsed;
};

void OrganEngine::prepare(double newSampleRate)
{
    // Inert until everything is rebuilt, should an allocation below fail.
    prepared = false;
    sampleRate = (newSampleRate > 0.0 && std::isfinite(newSampleRate)) ? newSampleRate : 48000.0;
    const TablePlan plan = planTables();
    buildTables(plan);
    assignTables(plan);
    sizeBuffers();
    clearPlayState();
    wide = dsp::wideVectors();
    prepared = true;

    applyParams(params, true);
}

OrganEngine::TablePlan OrganEngine::planTables() const
{
    // The harmonics below 0.45 × rate whose amplitude is not zero.
    const double limitHz = 0.45 * sampleRate;
    TablePlan plan;
    for (auto& used : plan.countsUsed)
        used.assign(64, false);
    for (int model = 0; model < kNumVoicings; ++model)
    {
        auto& needs = plan.needs[size_t(model)];
        needs.assign(kNumGenerators, { -1, 0 });
        for (int i = 0; i < kNumGenerators; ++i)
        {
            const auto [freq, set] = generatorOf(model, i);
            if (!(freq > 0.0))
                continue;
            const std::vector<float>& h = harmonics(set);
            int count = 0;
            for (int k = 1; k <= int(h.size()) && k * freq < limitHz; ++k)
                if (h[size_t(k - 1)] != 0.0f)
                    count = k;
            needs[size_t(i)] = { set, count };
            plan.countsUsed[size_t(set)][size_t(count)] = true;
        }
    }
    return plan;
}

void OrganEngine::buildTables(const TablePlan& plan)
{
    // Each set's tables are partial sums of its harmonics, built up one harmonic at a time
    // and scaled to the RMS of a unit sine.
    tableCache.clear();
    std::vector<double> sine(kTableSize);
    for (int j = 0; j < kTableSize; ++j)
        sine[size_t(j)] = std::sin(kTwoPi * j / kTableSize);
    std::vector<double> sum(kTableSize);
    for (int set = 0; set < kNumHarmonicSets; ++set)
    {
        const std::vector<float>& h = harmonics(set);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int count = 0; count <= int(h.size()); ++count)
        {
            if (count > 0)
                for (int j = 0; j < kTableSize; ++j)
                    sum[size_t(j)] += double(h[size_t(count - 1)]) * sine[size_t((count * j) & (kTableSize - 1))];
            if (!plan.countsUsed[size_t(set)][size_t(count)])
                continue;
            double squares = 0.0;
            for (double x : sum)
                squares += x * x;
            const double meanSquare = squares / kTableSize;
            const double scale = meanSquare > 0.0 ? 0.7071067811865476 / std::sqrt(meanSquare) : 0.0;
            // Point j and the one after it side by side: a read of the table is one 8-byte load.
            std::vector<float>& wave = tableCache[{ set, count }];
            wave.resize(2 * kTableSize);
            for (int j = 0; j < kTableSize; ++j)
                wave[size_t(2 * j)] = float(sum[size_t(j)] * scale);
            for (int j = 0; j < kTableSize; ++j)
                wave[size_t(2 * j + 1)] = wave[size_t(2 * ((j + 1) % kTableSize))];
        }
    }
}

void OrganEngine::assignTables(const TablePlan& plan)
{
    for (int model = 0; model < kNumVoicings; ++model)
    {
        auto& table = specs[size_t(model)];
        table.assign(kNumGenerators, GenSpec {});
        for (int i = 0; i < kNumGenerators; ++i)
        {
            const auto [set, count] = plan.needs[size_t(model)][size_t(i)];
            if (set >= 0)
                table[size_t(i)] = { tableCache[{ set, count }].data(), generatorOf(model, i).first };
        }
    }
}

void OrganEngine::sizeBuffers()
{
    for (auto& b : banks)
        b.assign(kNumGenerators, Gen {});
    active.assign(2 * kNumGenerators, nullptr);
    gridPhases.assign(active.size(), 0u);
    steadyGroups.assign(active.size(), SteadyGroup {});
    activeCount = 0;
    forgetOrder();
    gridPhasesAt = -1;

    if (events.capacity() < size_t(kMaxEvents))
        events.reserve(kMaxEvents);
    events.clear();
    drawBuffer.assign(kMaxChunk, 0.0f);
    percBuffer.assign(kMaxChunk, 0.0f);
}

void OrganEngine::clearPlayState() noexcept
{
    keyRecords.fill(KeyRecord {});
    clock = 0;
    pressedCount = 0;
    rng = seed != 0 ? seed : 0x9E3779B9u;

    clickDecay = float(std::exp(-1.0 / (0.0012 * sampleRate)));
    noiseDecay = float(std::exp(-1.0 / (0.03 * sampleRate)));
    gainRise = float(1.0 - std::exp(-1.0 / (0.15 * sampleRate)));
    vibratoBase = 0.05 * sampleRate / 1000.0;
    vibratoLine.fill(0.0f);
}

void OrganEngine::setParams(const OrganParams& p) noexcept
{
    applyParams(p, false);
}

void OrganEngine::applyParams(const OrganParams& p, bool voicingChanged) noexcept
{
    const OrganParams q = sanitised(p);
    if (!prepared)
    {
        params = q;
        return;
    }
    if (!voicingChanged && q == params)
        return;
    voicingChanged = voicingChanged || q.model != params.model;
    params = q;
    if (voicingChanged)
        changeVoicing();

    const Voicing& vc = voicing();
    const double percSeconds = params.percFast ? 0.252 : 0.869;
    percDecay = std::exp(-1.0 / (percSeconds * sampleRate));
    percDrain = (params.percFast ? 2.865 : 0.967) / sampleRate;
    percRecharge = std::exp(-1.0 / (0.0258 * sampleRate));

    vibratoOn = params.vibOn;
    chorus = params.vibType >= 3;
    vibratoDepth = depthMs[params.vibType % 3] * sampleRate / 1000.0;
    lfoStep = vc.vibratoHz / sampleRate;
    triangleLfo = vc.triangleVibrato;

    if (params.percOn && vc.percussion)
    {
        drawbarGain = params.percSoft ? 1.0f : 0.7f;
        percGain = (params.percFast ? 1.0f : 0.69f) * (params.percSoft ? 0.231f : 1.0f);
    }
    else
    {
        drawbarGain = 1.0f;
        percGain = 0.0f;
    }

    volume = params.volumeDb > -120.0f
                 ? float(std::pow(10.0, double(params.volumeDb) / 20.0) * double(vc.gain))
                 : 0.0f;
    dirty = true;
}

void OrganEngine::changeVoicing() noexcept
{
    forgetOrder();
    gridPhasesKnown = 0; // the list closes up
    // The old voicing's generators fade out in their bank while the new one starts in the
    // other; whatever still fades there from an earlier change is cut.
    const int other = 1 - bank;
    const Gen* liveBegin = banks[size_t(bank)].data();
    const Gen* liveEnd = liveBegin + banks[size_t(bank)].size();
    int kept = 0;
    for (int a = 0; a < activeCount; ++a)
    {
        Gen* g = active[size_t(a)];
        if (g >= liveBegin && g < liveEnd)
        {
            g->fading = true;
            active[size_t(kept++)] = g;
        }
        else
        {
            g->active = false;
        }
    }
    activeCount = kept;
    std::fill(banks[size_t(other)].begin(), banks[size_t(other)].end(), Gen {});
    bank = other;

    const uint32_t allContacts = (uint32_t(1) << voicing().contacts) - 1u;
    for (KeyRecord& k : keyRecords)
    {
        if (!k.active)
            continue;
        if (k.down)
            k.contacts = allContacts;
        else
            k = KeyRecord {};
    }
    events.clear();
}

uint32_t OrganEngine::phaseHash(int index) const noexcept
{
    uint32_t x = (uint32_t(index) + 1u) * 0x85EBCA6Bu ^ seed * 0xC2B2AE35u;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    return x;
}

void OrganEngine::dropEvents(int key) noexcept
{
    events.erase(std::remove_if(events.begin(), events.end(), [key](const Event& e) { return e.key == key; }),
                 events.end());
}

void OrganEngine::noteOn(int key) noexcept
{
    if (key < 0 || key >= kNumKeys)
        return;
    KeyRecord& k = keyRecords[size_t(key)];
    if (k.active && k.down)
        return;
    k.down = true;
    k.active = true;
    ++pressedCount;
    dropEvents(key);
    scheduleContacts(key, true);
    if (voicing().noteNoise > 0.0f)
        noiseLevel += voicing().noteNoise;
    dirty = true;
}

void OrganEngine::noteOff(int key) noexcept
{
    if (key < 0 || key >= kNumKeys)
        return;
    KeyRecord& k = keyRecords[size_t(key)];
    if (!(k.active && k.down))
        return;
    k.down = false;
    --pressedCount;
    dropEvents(key);
    scheduleContacts(key, false);
    dirty = true;
}

void OrganEngine::reset() noexcept
{
    keyRecords.fill(KeyRecord {});
    events.clear();
    pressedCount = 0;
    dirty = true;
}

void OrganEngine::scheduleContacts(int key, bool down) noexcept
{
    if (key < 0 || key >= kNumKeys)
        return;
    const Voicing& vc = voicing();
    // The list never grows here: before prepare it has no room at all, afterwards a fixed one.
    const size_t room = std::min(events.capacity(), size_t(kMaxEvents));
    for (int c = 0; c < vc.contacts; ++c)
    {
        const float u = dsp::unitFloat(dsp::xorshift32(rng));
        const int64_t delay = std::lround(double(u) * vc.contactSpreadMs * sampleRate / 1000.0);
        if (events.size() >= room)
            return;
        const Event e { clock + delay, key, c, down };
        const auto at = std::upper_bound(events.begin(), events.end(), e.time,
                                         [](int64_t t, const Event& x) { return t < x.time; });
        events.insert(at, e);
    }
}

OrganEngine::Gen* OrganEngine::startGenerator(int index) noexcept
{
    if (index < 1 || index >= kNumGenerators)
        return nullptr;
    const GenSpec& spec = specs[params.model][size_t(index)];
    if (spec.table == nullptr)
        return nullptr;
    Gen& g = banks[size_t(bank)][size_t(index)];
    if (!g.active)
    {
        if (activeCount >= int(active.size()))
            return nullptr;
        g = Gen {};
        g.table = spec.table;
        g.phaseStep = spec.freq / sampleRate;
        g.phaseOffset = double(phaseHash(index)) / 4294967296.0;
        g.phaseInc = uint32_t(std::llround((g.phaseStep - std::floor(g.phaseStep)) * 4294967296.0));
        g.active = true;
        active[size_t(activeCount++)] = &g;
        forgetOrder();
    }
    return &g;
}

void OrganEngine::addContributions(int note, int c) noexcept
{
    const Voicing& vc = voicing();
    const auto& bars = params.drawbars;
    auto add = [this](int index, float amount) {
        if (amount > 0.0f)
            if (Gen* g = startGenerator(index))
                g->drawSum += amount;
    };

    switch (params.model)
    {
        case kB3:
        case kB3Bass:
        {
            if (params.model == kB3 && params.percOn && c == 8)
                return; // the 1' drawbar feeds the percussion on the B3
            const float level = drawbarLevel(bars[size_t(c)]);
            if (level > 0.0f)
                add(foldWheel(note + kFootageSemis[c] - 23, vc.lowestWheel), level);
            return;
        }
        case kVox:
        {
            const float level = drawbarLevel(bars[size_t(c)]);
            if (!(level > 0.0f))
                return;
            const float flute = drawbarLevel(bars[4]);
            const float reed = 0.6f * drawbarLevel(bars[5]);
            const float g = 1.0f / std::sqrt(float(voxParts[c]));
            for (int s = 0; s < voxParts[c]; ++s)
            {
                const int n = foldNote(note + voxFootages[c][s], 24, 120);
                if (flute > 0.0f)
                    add(n, level * flute * g);
                if (reed > 0.0f)
                    add(n + 128, level * reed * g);
            }
            return;
        }
        case kFarfisa:
        {
            if (!(bars[size_t(c)] >= 4.0f))
                return;
            const FarfTab& tab = farfTabs[c];
            add(tab.timbre * 128 + foldNote(note + tab.semis, 24, 120), tab.level);
            return;
        }
        default:
        {
            const float level = drawbarLevel(bars[size_t(c)]);
            if (!(level > 0.0f))
                return;
            const int n = std::clamp(note - kLowestNote, 0, kNoteSpan - 1);
            add(c * 128 + pipeNotes[size_t(c)][size_t(n)], level);
            return;
        }
    }
}

void OrganEngine::applyDueEvents() noexcept
{
    const Voicing& vc = voicing();
    size_t due = 0;
    while (due < events.size() && events[due].time <= clock)
    {
        const Event& e = events[due++];
        dirty = true;
        KeyRecord& k = keyRecords[size_t(e.key)];
        if (!k.active)
            continue;
        const uint32_t before = k.contacts;
        const uint32_t bit = uint32_t(1) << e.contact;
        k.contacts = e.down ? (k.contacts | bit) : (k.contacts & ~bit);
        if (k.contacts != before && vc.contactClick && e.contact < 9)
        {
            const float weight = params.drawbars[size_t(e.contact)] > 0.0f ? 1.0f : 0.25f;
            clickLevel += params.click * 0.35f * weight / float(vc.contacts);
        }
        if (!k.down && k.contacts == 0)
            k = KeyRecord {};
    }
    events.erase(events.begin(), events.begin() + std::ptrdiff_t(due));
}

void OrganEngine::rebuildTargets() noexcept
{
    forgetOrder();
    for (int a = 0; a < activeCount; ++a)
    {
        active[size_t(a)]->drawSum = 0.0f;
        active[size_t(a)]->percSum = 0.0f;
    }

    const Voicing& vc = voicing();
    const int shift = 12 * params.octave;
    for (int key = 0; key < kNumKeys; ++key)
    {
        const KeyRecord& k = keyRecords[size_t(key)];
        if (!k.active || k.contacts == 0)
            continue;
        for (int c = 0; c < vc.contacts; ++c)
            if ((k.contacts >> c) & 1u)
                addContributions(key + shift, c);
    }

    if (vc.percussion && params.percOn)
    {
        const int semis = params.perc3rd ? kFootageSemis[4] : kFootageSemis[3];
        for (int key = 0; key < kNumKeys; ++key)
            if (keyRecords[size_t(key)].down)
                if (Gen* g = startGenerator(foldWheel(key + shift + semis - 23, vc.lowestWheel)))
                    g->percSum += 1.0f;
    }

    const double perMs = sampleRate / 1000.0;
    const double attack = vc.attackMs * perMs;
    const double release = (params.sustain ? vc.sustainReleaseMs : vc.releaseMs) * perMs;
    const double percRelease = vc.releaseMs * perMs;
    const double fade = 20.0 * perMs;
    for (int a = 0; a < activeCount; ++a)
    {
        Gen& g = *active[size_t(a)];
        if (g.fading)
        {
            if (g.drawTarget != 0.0f || g.percTarget != 0.0f)
            {
                g.drawTarget = 0.0f;
                g.percTarget = 0.0f;
                g.drawStep = float(g.drawLevel / fade);
                g.percStep = float(g.percLevel / fade);
            }
            continue;
        }
        if (g.drawSum != g.drawTarget)
        {
            const double time = g.drawSum > g.drawLevel ? attack : release;
            g.drawStep = float(std::fabs(g.drawSum - g.drawLevel) / std::max(time, 1.0));
            g.drawTarget = g.drawSum;
        }
        if (g.percSum != g.percTarget)
        {
            const double time = g.percSum > g.percLevel ? attack : percRelease;
            g.percStep = float(std::fabs(g.percSum - g.percLevel) / std::max(time, 1.0));
            g.percTarget = g.percSum;
        }
    }
    dirty = false;
}

void OrganEngine::normaliseLevel() noexcept
{
    // Many sounding paths are pulled down so that full chords stay inside the soft clip. The
    // sums over the generators are kept while no level, target or member of the list moves.
    if (!totalsKnown)
    {
        double draw = 0.0, perc = 0.0;
        for (int a = 0; a < activeCount; ++a)
        {
            const Gen& g = *active[size_t(a)];
            draw += std::max(g.drawLevel, g.drawTarget);
            perc += std::max(g.percLevel, g.percTarget);
        }
        drawTotal = draw;
        percTotal = perc;
        totalsKnown = true;
    }
    const double total = drawTotal * drawbarGain + percGain * percTotal * percEnv * percEnv;
    constexpr double kMaxGain = 3.981071705534972; // +12 dB
    gainTarget = float(total > 6.0 ? kMaxGain / std::sqrt(total / 6.0) : kMaxGain);
    if (gain > gainTarget)
        gainFall = float((gain - gainTarget) / std::max(voicing().attackMs * sampleRate / 4000.0, 1.0));
    levelDue = false;
}

namespace
{
constexpr double kTurn = 4294967296.0; // one cycle of the 32-bit phase
constexpr int kFracBits = 32 - 11;     // the top 11 bits index the 2048-entry table
static_assert(OrganEngine::kTableSize == 1 << (32 - kFracBits));

inline float readTable(const float* table, uint32_t phase) noexcept
{
    const float* point = table + 2 * (phase >> kFracBits);
    const float f = float(phase & ((1u << kFracBits) - 1u)) * (1.0f / float(1u << kFracBits));
    return point[0] + f * (point[1] - point[0]);
}

inline void rampToward(float& level, float target, float step) noexcept
{
    if (level < target)
        level = std::min(level + step, target);
    else if (level > target)
        level = std::max(level - step, target);
}
} // namespace

uint32_t OrganEngine::gridPhase(const Gen& g, int64_t grid) const noexcept
{
    // Phases are functions of the absolute clock, so a restarted generator keeps its phase.
    // They are taken afresh at every 64th sample of the clock (`grid`) and run on from there in
    // 32-bit fixed point (turns × 2^32), whose wrap is free: nothing drifts, and where a chunk
    // starts does not matter. x is never negative, so its whole turns are its truncation.
    double x = g.phaseStep * double(grid) + g.phaseOffset;
    x -= double(int64_t(x));
    return uint32_t(int64_t(x * kTurn));
}

void OrganEngine::forgetOrder() noexcept
{
    totalsKnown = false;
    groupsKnown = false;
}

namespace
{
/** Adds up to four generators of steady level, in their order, to each sample: the same sums
    as adding them one after another. */
void addSteadyGroup(float* draw, int m, int count, const float* const* tables, const uint32_t* phases,
                    const uint32_t* incs, const float* levels) noexcept
{
    if (count == 4)
    {
        const float* t0 = tables[0];
        const float* t1 = tables[1];
        const float* t2 = tables[2];
        const float* t3 = tables[3];
        uint32_t p0 = phases[0], p1 = phases[1], p2 = phases[2], p3 = phases[3];
        for (int i = 0; i < m; ++i)
        {
            float d = draw[i];
            d += readTable(t0, p0) * levels[0];
            d += readTable(t1, p1) * levels[1];
            d += readTable(t2, p2) * levels[2];
            d += readTable(t3, p3) * levels[3];
            draw[i] = d;
            p0 += incs[0];
            p1 += incs[1];
            p2 += incs[2];
            p3 += incs[3];
        }
        return;
    }
    for (int k = 0; k < count; ++k)
    {
        uint32_t phase = phases[k];
        for (int i = 0; i < m; ++i)
        {
            draw[i] += readTable(tables[k], phase) * levels[k];
            phase += incs[k];
        }
    }
}

#if SV_ORGAN_WIDE
/** addSteadyGroup eight samples at a time, for `count` generators: each lane reads its two table
    points with one 8-byte load and interpolates, scales and adds as the one-sample code does,
    generator after generator, so every sum is the same. The table indices come from each
    generator's phase run on in a scalar register (cheaper than taking them out of the vector). */
/** Eight lanes of table reads at `index`, each interpolated by its lane of `f`. Each table
    point and the one after it sit side by side: one double's load. */
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256 tablePoints(const double* t, const uint32_t* index,
                                                                                const __m256& f) noexcept
{
    auto two = [t](uint32_t a, uint32_t b) {
        return _mm_castpd_ps(_mm_loadh_pd(_mm_load_sd(t + a), t + b));
    };
    // x holds the points of lanes 0, 1 | 4, 5 and y those of 2, 3 | 6, 7, so that the even and
    // odd floats of each half come out in lane order.
    const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(two(index[0], index[1])), two(index[4], index[5]), 1);
    const __m256 y = _mm256_insertf128_ps(_mm256_castps128_ps256(two(index[2], index[3])), two(index[6], index[7]), 1);
    const __m256 a = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_add_ps(a, _mm256_mul_ps(f, _mm256_sub_ps(b, a)));
}

/** The samples from `i` to `m` of a steady group, one at a time, its phases at `i`. */
template <int count>
inline void addSteadyTail(float* draw, int i, int m, const float* const* tables, uint32_t* scalarPhase,
                          const uint32_t* incs, const float* levels) noexcept
{
    for (; i < m; ++i)
    {
        float d = draw[i];
        for (int k = 0; k < count; ++k)
        {
            d += readTable(tables[k], scalarPhase[k]) * levels[k];
            scalarPhase[k] += incs[k];
        }
        draw[i] = d;
    }
}

template <int count>
__attribute__((target("avx2"))) inline void addSteadyLanes(float* draw, int m, const float* const* tables,
                                                           const uint32_t* phases, const uint32_t* incs,
                                                           const float* levels) noexcept
{
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i fracMask = _mm256_set1_epi32((1 << kFracBits) - 1);
    const __m256 fracScale = _mm256_set1_ps(1.0f / float(1u << kFracBits));
    __m256i phase[count], jump[count];
    __m256 level[count];
    uint32_t scalarPhase[count];
    for (int k = 0; k < count; ++k)
    {
        phase[k] = _mm256_add_epi32(_mm256_set1_epi32(int(phases[k])),
                                    _mm256_mullo_epi32(steps, _mm256_set1_epi32(int(incs[k]))));
        jump[k] = _mm256_set1_epi32(int(incs[k] * 8u));
        level[k] = _mm256_set1_ps(levels[k]);
        scalarPhase[k] = phases[k];
    }
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        __m256 d = _mm256_loadu_ps(draw + i);
        for (int k = 0; k < count; ++k)
        {
            const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(phase[k], fracMask)), fracScale);
            const double* t = reinterpret_cast<const double*>(tables[k]);
            const uint32_t inc = incs[k];
            uint32_t q = scalarPhase[k];
            uint32_t index[8];
            for (int j = 0; j < 8; ++j)
            {
                index[j] = q >> kFracBits;
                q += inc;
            }
            scalarPhase[k] = q;
            d = _mm256_add_ps(d, _mm256_mul_ps(tablePoints(t, index, f), level[k]));
            phase[k] = _mm256_add_epi32(phase[k], jump[k]);
        }
        _mm256_storeu_ps(draw + i, d);
    }
    addSteadyTail<count>(draw, i, m, tables, scalarPhase, incs, levels);
}

/** addSteadyLanes for groups of fewer than four generators (a key or two of a few drawbars): the
    table indices are shifted out of the phase vectors, and the tables kept in locals. With four
    generators the scalar phases of addSteadyLanes run faster. */
template <int count>
__attribute__((target("avx2"))) inline void addFewSteadyLanes(float* draw, int m, const float* const* tables,
                                                           const uint32_t* phases, const uint32_t* incs,
                                                           const float* levels) noexcept
{
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i fracMask = _mm256_set1_epi32((1 << kFracBits) - 1);
    const __m256 fracScale = _mm256_set1_ps(1.0f / float(1u << kFracBits));
    // Kept in locals: the stores into `draw` might otherwise alias them.
    const double* points[count];
    __m256i phase[count], jump[count];
    __m256 level[count];
    for (int k = 0; k < count; ++k)
    {
        // Each table point and the one after it sit side by side: one double's load.
        points[k] = reinterpret_cast<const double*>(tables[k]);
        phase[k] = _mm256_add_epi32(_mm256_set1_epi32(int(phases[k])),
                                    _mm256_mullo_epi32(steps, _mm256_set1_epi32(int(incs[k]))));
        jump[k] = _mm256_set1_epi32(int(incs[k] * 8u));
        level[k] = _mm256_set1_ps(levels[k]);
    }
    alignas(32) uint32_t index[8];
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        __m256 d = _mm256_loadu_ps(draw + i);
        for (int k = 0; k < count; ++k)
        {
            _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_srli_epi32(phase[k], kFracBits));
            const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(phase[k], fracMask)), fracScale);
            const double* t = points[k];
            d = _mm256_add_ps(d, _mm256_mul_ps(tablePoints(t, index, f), level[k]));
            phase[k] = _mm256_add_epi32(phase[k], jump[k]);
        }
        _mm256_storeu_ps(draw + i, d);
    }
    if (i == m)
        return;
    uint32_t scalarPhase[count];
    for (int k = 0; k < count; ++k)
        scalarPhase[k] = phases[k] + uint32_t(i) * incs[k];
    addSteadyTail<count>(draw, i, m, tables, scalarPhase, incs, levels);
}

__attribute__((target("avx2"))) void addSteadyGroupWide(float* draw, int m, int count, const float* const* tables,
                                                        const uint32_t* phases, const uint32_t* incs,
                                                        const float* levels) noexcept
{
    switch (count)
    {
        case 4: addSteadyLanes<4>(draw, m, tables, phases, incs, levels); break;
        case 3: addFewSteadyLanes<3>(draw, m, tables, phases, incs, levels); break;
        case 2: addFewSteadyLanes<2>(draw, m, tables, phases, incs, levels); break;
        default: addFewSteadyLanes<1>(draw, m, tables, phases, incs, levels); break;
    }
}
#endif

/** One generator at steady levels into both the drawbar and the percussion signal. */
void addWithPercussion(float* draw, float* perc, int m, const float* table, uint32_t phase, uint32_t inc,
                       float drawLevel, float percLevel) noexcept
{
    for (int i = 0; i < m; ++i)
    {
        const float s = readTable(table, phase);
        draw[i] += s * drawLevel;
        perc[i] += s * percLevel;
        phase += inc;
    }
}
} // namespace

void OrganEngine::renderGenerators(int m) noexcept
{
    float* draw = drawBuffer.data();
    float* perc = percBuffer.data();
    std::fill_n(draw, m, 0.0f);
    std::fill_n(perc, m, 0.0f);

    // Every generator's phase at the clock's last 64-sample mark first, in a loop of its own:
    // each is a chain of dependent conversions, and here they overlap. They hold until the next
    // mark; a chunk runs them on to its start.
    const int64_t grid = clock - clock % 64;
    if (grid != gridPhasesAt)
    {
        gridPhasesAt = grid;
        gridPhasesKnown = 0;
    }
    uint32_t* const markPhases = gridPhases.data();
    for (int a = gridPhasesKnown; a < activeCount; ++a)
        markPhases[a] = gridPhase(*active[size_t(a)], grid);
    gridPhasesKnown = activeCount;
    const uint32_t along = uint32_t(clock - grid);
    SteadyGroup* const groups = steadyGroups.data();
    uint32_t phases[4];

    if (groupsKnown)
    {
        // No level moves and the list is as it was: the same groups as last time.
        for (int k = 0; k < steadyGroupCount; ++k)
        {
            const SteadyGroup& group = groups[k];
            for (int j = 0; j < group.count; ++j)
                phases[j] = markPhases[group.slots[size_t(j)]] + along * group.incs[size_t(j)];
            if (group.percLevel > 0.0f)
                addWithPercussion(draw, perc, m, group.tables[0], phases[0], group.incs[0], group.levels[0],
                                  group.percLevel);
            else
                addGroup(group, phases, m);
        }
    }
    else
        addUnknownGroups(m, along);
    removeSilent(m);
}

void OrganEngine::addGroup(const SteadyGroup& group, const uint32_t* phases, int m) noexcept
{
#if SV_ORGAN_WIDE
    if (wide && wideReads)
        addSteadyGroupWide(drawBuffer.data(), m, group.count, group.tables.data(), phases, group.incs.data(),
                           group.levels.data());
    else
#endif
        addSteadyGroup(drawBuffer.data(), m, group.count, group.tables.data(), phases, group.incs.data(),
                       group.levels.data());
}

void OrganEngine::addUnknownGroups(int m, uint32_t along) noexcept
{
    float* draw = drawBuffer.data();
    float* perc = percBuffer.data();
    const uint32_t* const markPhases = gridPhases.data();
    SteadyGroup* const groups = steadyGroups.data();
    uint32_t phases[4];
    // Generators at a steady level wait here and go four at a time; the others add theirs
    // only once every one before them in the list has. The groups are noted as they go; a level
    // that moves leaves them unknown.
    bool moving = false;
    int count = 0;
    SteadyGroup waiting;
    auto flush = [&] {
        if (waiting.count == 0)
            return;
        addGroup(waiting, phases, m);
        groups[count++] = waiting;
        waiting.count = 0;
    };
    for (int a = 0; a < activeCount; ++a)
    {
        Gen& g = *active[size_t(a)];
        const bool withPerc = g.percLevel > 0.0f || g.percTarget > 0.0f;
        const uint32_t phase = markPhases[a] + along * g.phaseInc;

        if (!withPerc && g.drawLevel == g.drawTarget)
        {
            if (g.drawLevel == 0.0f)
                continue;
            const size_t j = size_t(waiting.count++);
            waiting.tables[j] = g.table;
            waiting.incs[j] = g.phaseInc;
            waiting.levels[j] = g.drawLevel;
            waiting.slots[j] = a;
            phases[j] = phase;
            if (waiting.count == 4)
                flush();
            continue;
        }

        flush();
        if (g.drawLevel == g.drawTarget && g.percLevel == g.percTarget)
        {
            // Both levels steady (the percussion sounding or not): no ramp to follow.
            addWithPercussion(draw, perc, m, g.table, phase, g.phaseInc, g.drawLevel, g.percLevel);
            SteadyGroup& group = groups[count++];
            group.count = 1;
            group.percLevel = g.percLevel;
            group.tables[0] = g.table;
            group.incs[0] = g.phaseInc;
            group.levels[0] = g.drawLevel;
            group.slots[0] = a;
            continue;
        }
        moving = true;
        totalsKnown = false; // a level moves
        uint32_t running = phase;
        const uint32_t inc = g.phaseInc;
        const float* table = g.table;
        float drawLevel = g.drawLevel;
        float percLevel = g.percLevel;
        for (int i = 0; i < m; ++i)
        {
            rampToward(drawLevel, g.drawTarget, g.drawStep);
            const float s = readTable(table, running);
            draw[i] += s * drawLevel;
            if (withPerc)
            {
                rampToward(percLevel, g.percTarget, g.percStep);
                perc[i] += s * percLevel;
            }
            running += inc;
        }
        g.drawLevel = drawLevel;
        g.percLevel = percLevel;
    }
    flush();
    steadyGroupCount = count;
    groupsKnown = !moving;
}

void OrganEngine::removeSilent(int m) noexcept
{
    // Silent generators leave the list only at every 64th sample of the clock, so that the
    // order in which the others add up does not depend on where chunks end.
    if ((clock + m) % 64 != 0)
        return;
    int kept = 0;
    for (int a = 0; a < activeCount; ++a)
    {
        Gen* g = active[size_t(a)];
        if (g->drawLevel <= 0.0f && g->drawTarget <= 0.0f && g->percLevel <= 0.0f && g->percTarget <= 0.0f)
        {
            g->active = false;
            forgetOrder();
            gridPhasesKnown = 0; // the list closes up
        }
        else
            active[size_t(kept++)] = g;
    }
    activeCount = kept;
}

namespace
{
/** The output stage of renderOutput for a stretch where nothing but the signal moves: no
    vibrato, no click or attack noise, the percussion envelope and the gain at rest. The same
    operations, sample for sample, as there; `line` takes the drawbar signal. */
SV_DISPATCH void steadyOutput(const float* draw, const float* perc, float* line, float* out, int m, float drawbarGain,
                              float percLevel, float percGain, bool withPerc, float volume, float gain,
                              const float* gains) noexcept
{
    for (int i = 0; i < m; ++i)
    {
        const float d = draw[i] * drawbarGain;
        line[i] = d;
        out[i] = d;
    }
    if (withPerc)
        for (int i = 0; i < m; ++i)
            out[i] += percLevel * perc[i] * percGain;
    // The soft clip's curve for every sample first, then the choice: in one loop the compiler
    // would move the curve into a branch and keep the loop scalar.
    float curve[OrganEngine::kMaxChunk];
    if (gains != nullptr)
        for (int i = 0; i < m; ++i)
            out[i] = out[i] * volume * gains[i];
    else
        for (int i = 0; i < m; ++i)
            out[i] = out[i] * volume * gain;
    // Where no sample passes 0.6 the clip leaves every one as it is: its curve is not needed.
    int loud = 0;
    for (int i = 0; i < m; ++i)
        loud |= int(std::fabs(out[i]) > 0.6f);
    if (loud == 0)
        return;
    for (int i = 0; i < m; ++i)
        curve[i] = 0.6f + 0.4f * dsp::fastTanh((std::fabs(out[i]) - 0.6f) / 0.4f);
    for (int i = 0; i < m; ++i)
    {
        const float y = out[i];
        const float clipped = y < 0.0f ? -curve[i] : curve[i];
        out[i] = std::fabs(y) > 0.6f ? clipped : y;
    }
}
} // namespace

void OrganEngine::renderOutput(float* out, int m) noexcept
{
    constexpr int mask = kVibratoLineSize - 1;

    // The percussion envelope rests at 0 while keys are held and at 1 once none is; unheard
    // (percussion off) it runs on by itself. The gain rests at its target, or where its next
    // step no longer moves it; otherwise its steps go first, one per sample, into an array.
    const bool percAtRest = pressedCount > 0 ? percEnv == 0.0 : percEnv == 1.0;
    const bool percHeard = percGain > 0.0f;
    if (restShortcuts && !vibratoOn && (percAtRest || !percHeard) && !(clickLevel > 1e-5f) && !(noiseLevel > 1e-5f))
    {
        const bool gainAtRest = gain > gainTarget ? std::max(gain - gainFall, gainTarget) == gain
                                                  : gain + (gainTarget - gain) * gainRise == gain;
        float gains[kMaxChunk];
        if (!gainAtRest)
            for (int i = 0; i < m; ++i)
            {
                if (gain > gainTarget)
                    gain = std::max(gain - gainFall, gainTarget);
                else if (gain < gainTarget)
                    gain += (gainTarget - gain) * gainRise;
                gains[i] = gain;
            }
        if (!percAtRest)
            for (int i = 0; i < m; ++i)
            {
                if (pressedCount > 0)
                    percEnv = std::max(percEnv * percDecay - percDrain, 0.0);
                else
                    percEnv = std::min((percEnv - 1.0112) * percRecharge + 1.0112, 1.0);
            }
        const float percLevel = float(percEnv * percEnv);
        for (int done = 0; done < m;)
        {
            const int length = std::min({ m - done, kVibratoLineSize - vibratoWrite, kMaxChunk });
            steadyOutput(drawBuffer.data() + done, percBuffer.data() + done, vibratoLine.data() + vibratoWrite,
                         out + done, length, drawbarGain, percLevel, percGain, percHeard, volume, gain,
                         gainAtRest ? nullptr : gains + done);
            vibratoWrite = (vibratoWrite + length) & mask;
            done += length;
        }
        return;
    }
    for (int i = 0; i < m; ++i)
    {
        const float d = drawBuffer[size_t(i)] * drawbarGain;
        vibratoLine[size_t(vibratoWrite)] = d;

        float x = d;
        if (vibratoOn)
        {
            const double phi = lfoPhase;
            const double w = triangleLfo ? (phi < 0.5 ? 2.0 * phi : 2.0 - 2.0 * phi)
                                         : 0.5 - 0.5 * std::cos(kTwoPi * phi);
            const double pos = double(vibratoWrite) - (w * vibratoDepth + vibratoBase);
            const double whole = std::floor(pos);
            const int64_t j = int64_t(whole);
            const float frac = float(pos - whole);
            const float a = vibratoLine[size_t(j & mask)];
            const float b = vibratoLine[size_t((j + 1) & mask)];
            const float wet = a + frac * (b - a);
            lfoPhase += lfoStep;
            if (lfoPhase >= 1.0)
                lfoPhase -= std::floor(lfoPhase);
            x = chorus ? (d + wet) * 0.6f : wet;
        }

        // One envelope for all keys: only a key pressed while none is held strikes.
        if (pressedCount > 0)
            percEnv = std::max(percEnv * percDecay - percDrain, 0.0);
        else
            percEnv = std::min((percEnv - 1.0112) * percRecharge + 1.0112, 1.0);
        if (percGain > 0.0f)
            x += float(percEnv * percEnv) * percBuffer[size_t(i)] * percGain;

        if (clickLevel > 1e-5f)
        {
            // Differentiated white noise.
            const float r = dsp::bipolarFloat(rng);
            x += (r - clickLast) * clickLevel;
            clickLast = r;
            clickLevel *= clickDecay;
        }
        if (noiseLevel > 1e-5f)
        {
            const float r = dsp::bipolarFloat(rng);
            noiseState += (r - noiseState) * 0.25f;
            x += noiseState * noiseLevel;
            noiseLevel *= noiseDecay;
        }

        if (gain > gainTarget)
            gain = std::max(gain - gainFall, gainTarget);
        else if (gain < gainTarget)
            gain += (gainTarget - gain) * gainRise;

        float y = x * volume * gain;
        const float magnitude = std::fabs(y);
        if (magnitude > 0.6f)
            y = std::copysign(0.6f + 0.4f * dsp::fastTanh((magnitude - 0.6f) / 0.4f), y);
        out[i] = y;
        vibratoWrite = (vibratoWrite + 1) & mask;
    }
}

void OrganEngine::render(float* out, int n) noexcept
{
    if (n <= 0 || out == nullptr)
        return;
    if (!prepared)
    {
        std::fill_n(out, n, 0.0f);
        return;
    }
    int done = 0;
    while (done < n)
    {
        applyDueEvents();
        bool rebuilt = false;
        if (dirty)
        {
            rebuildTargets();
            rebuilt = true;
        }
        if (rebuilt || levelDue || clock % 64 == 0)
            normaliseLevel();

        // Chunks end at every 64th sample of the clock and at every contact event.
        int64_t m = std::min<int64_t>({ int64_t(n - done), 64 - clock % 64, int64_t(kMaxChunk) });
        if (!events.empty())
            m = std::min(m, std::max<int64_t>(events.front().time - clock, 1));
        renderGenerators(int(m));
        renderOutput(out + done, int(m));
        clock += m;
        done += int(m);
    }
}
} // namespace sv::organ
