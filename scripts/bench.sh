#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/ unless BENCH_BUILD_DIR says otherwise) and
# prints the speed table. Two kinds of rows:
#   - our hot paths, each beside its floor: the bare form of the same job (the same voices'
#     reads with nothing else; the organ engine and rotary alone for the whole plug-in). The
#     figure and its floor are measured in one run of one benchmark program, their repetitions
#     shuffled together (Google Benchmark's random interleaving), and each is the median.
#   - our instrument beside peers that Debian packages as LV2 (setBfree, mda Piano, mda JX10,
#     mda DX10),
#     both played through our small LV2 host (tests/hosts/lv2host.cpp --bench) with the same
#     notes in 256-frame blocks at 48 kHz, their measured seconds alternating; medians again.
#     Each second is measured once the instrument has settled after the last one (its output
#     faded, its cost back to what it was before it played); the host notes any that had not
#     within 20 s, and the table repeats those notes.
#   - the piano and the organ in 32- and 64-frame blocks too, where the benchmark programs have
#     those rows (argument frames), and beside their peers in 32-frame blocks.
# Everything but the piano decoder (whose workers need every core) runs pinned to one core when
# the machine has more than two (its cores counted, not the ones this script may be kept to).
# Each row says which vector forms its program could take (simd: avx512, avx2 or sse2, the widest
# the CPU runs and BENCH_SIMD allows; a path without a form that wide runs its next narrower one).
# Units: CPU ms per second of audio at 48 kHz in 256-frame blocks; GB/s of decoded audio;
# seconds for a new instance. A busy machine makes every figure noisy; the ratios of figures
# measured side by side hold better. The script fails when a program or a comparison gave no
# figure (its rows read "-"), after printing the table.
#   BENCH_MIN_TIME  seconds per benchmark repetition (default 0.2)
#   BENCH_REPS      repetitions of each figure (default 9; 1 gives each figure from its one run)
#   BENCH_PEERS=0   leaves the peers out (otherwise they are installed with apt-get if missing)
#   BENCH_JOBS      parallel build jobs (default 3)
#   BENCH_CORE      the core to pin to (default the last one; on a virtual machine some cores can
#                   be slower than others for a while, which the peers' figures show); pins even
#                   on a machine of one or two cores
#   BENCH_SIMD=avx2 AVX2 as the widest vector forms, on a CPU that has AVX-512 too (SV_MAX_SIMD,
#                   simd/Dispatch.h), for the benchmarks and the plug-in in the LV2 host alike
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build-bench}
min=${BENCH_MIN_TIME:-0.2}
reps=${BENCH_REPS:-9}
peers=${BENCH_PEERS:-1}
case "${BENCH_SIMD:-}" in
    "") ;;
    avx2) export SV_MAX_SIMD=avx2 ;;
    *) echo "BENCH_SIMD takes avx2 (or nothing: the widest forms the CPU runs)" >&2; exit 2 ;;
esac

if [[ "$peers" == 1 ]]; then
    bash scripts/setup.sh setbfree mda-lv2
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSV_BUILD_BENCH=ON > /dev/null
targets=(PianoEngineBench SynthEngineBench FmxEngineBench AwmEngineBench SampleEngineBench
         PianoReaderBench ProcessorBench)
[[ "$peers" == 1 ]] && targets+=(sv_lv2_host sv_write_bench_piano sv_write_bench_fm)
cmake --build "$build" -j "${BENCH_JOBS:-3}" --target "${targets[@]}"

# The machine's cores, not nproc's: under taskset nproc counts only the cores of this script's mask.
cores=$(getconf _NPROCESSORS_ONLN)
pin=()
pin_core=""
every=()
if command -v taskset > /dev/null; then
    if [ -n "${BENCH_CORE:-}" ] || [ "$cores" -gt 2 ]; then
        pin_core=${BENCH_CORE:-$((cores - 1))}
        pin=(taskset -c "$pin_core")
    fi
    every=(taskset -c "0-$((cores - 1))")
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One program, its figure and floor together: shuffled repetitions, medians only.
run() { # program, filter [no-pin]
    local where=("${pin[@]}")
    [[ "${3:-}" == no-pin ]] && where=("${every[@]}")
    "${where[@]}" "$build/bench/$1" --benchmark_filter="$2" --benchmark_min_time="$min" \
        --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_format=json --benchmark_out="$out/$1.json" --benchmark_out_format=json > /dev/null
}
run PianoEngineBench '^BM_(PianoRender|PianoRenderStaggered|BareInterpolation)/voices:16/block:256$'
run SynthEngineBench '^(BM_SynthPlain/256|BM_SynthPlainVoices/block:256/voices:(0|1|4|5|8|9|12|16))$'
run FmxEngineBench '^renderWithFeedback/voices:8/block:256$'
run AwmEngineBench '^BM_(AwmRender/voices:16/block:256/type:0|BareInterpolation/voices:16/block:256)$'
run SampleEngineBench '^(renderVoices|bareLaneReference)/voices:16/block:256$'
run ProcessorBench '^(IdleAllOn/256|OrganB3Rotary/256|OrganB3RotaryEngineOnly/256|NewInstance/.*|FirstNote/section:(0|1|2|3|4)/note:(0|1)|SilenceAfterNote/section:(0|1|2|3)|(OrganB3Rotary|OrganB3RotaryEngineOnly)/frames:(32|64)|PianoChord/notes:(1|16)/frames:(32|64|256))$'
# The decoder's workers need every core.
run PianoReaderBench '^(BM_LoadPiano/(1|8)/real_time|BM_MemoryRead/real_time)$' no-pin

if [[ "$peers" == 1 ]]; then
    lv2=("$(cd "$build" && pwd)/plugin/SonvaraOrvel_artefacts/Release/LV2" /usr/lib/x86_64-linux-gnu/lv2 /usr/lib/lv2)
    export LV2_PATH
    LV2_PATH=$(IFS=:; echo "${lv2[*]}")
    ours=urn:sonvarex:orvel
    # Our instrument keeps its library settings under HOME: a scratch one, not the user's.
    mkdir -p "$out/home"
    export HOME="$out/home"
    "$build/bench/sv_write_bench_piano" "$out/bench.npno"
    "$build/bench/sv_write_bench_fm" "$out/bench.X7L"
    peer() { # scenario, peer URI, our settings...
        local scenario=$1 uri=$2
        shift 2
        local sets=()
        for s in "$@"; do sets+=(--set "$ours:$s"); done
        # The host keeps its measuring thread to the core (--pin), not the plug-ins' own threads.
        # Blocks other than 256 frames: the scenario's results under "<scenario>@<frames>".
        local name=$scenario${BLOCK:+@$BLOCK}
        "$build/tests/hosts/sv_lv2_host" --bench "$scenario" "$ours" "$uri" "${sets[@]}" \
            --repetitions "$reps" ${PIANO:+--piano "$PIANO"} ${FM:+--fm "$FM"} ${pin_core:+--pin "$pin_core"} \
            ${BLOCK:+--block "$BLOCK"} > "$out/peer-$name.txt" 2>&1 \
            || { echo "the $name comparison failed:"; grep -v '^RESULT' "$out/peer-$name.txt" | tail -n 5; }
    }
    PIANO="" peer organ http://gareus.org/oss/lv2/b_synth organOn=1 pianoOn=0
    PIANO="$out/bench.npno" peer piano http://drobilla.net/plugins/mda/Piano pianoOn=1
    PIANO="" BLOCK=32 peer organ http://gareus.org/oss/lv2/b_synth organOn=1 pianoOn=0
    PIANO="$out/bench.npno" BLOCK=32 peer piano http://drobilla.net/plugins/mda/Piano pianoOn=1
    PIANO="" peer synth http://drobilla.net/plugins/mda/JX10 synthOn=1 pianoOn=0
    PIANO="$out/bench.npno" peer first-note http://drobilla.net/plugins/mda/Piano pianoOn=1
    PIANO="" peer first-note-synth http://drobilla.net/plugins/mda/JX10 synthOn=1 pianoOn=0
    PIANO="" FM="$out/bench.X7L" peer first-note-fm http://drobilla.net/plugins/mda/DX10 fmOn=1 pianoOn=0
fi

if [[ "$peers" == 1 ]]; then
    # mda Piano's figures roughly double while every core of the machine is busy (ours rise by
    # about a tenth): a note with the load the peer rows were measured under.
    echo "load while the peers were measured: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores" > "$out/load.txt"
fi

python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
rows, peers, simd = {}, {}, {}
empty = [] # programs and comparisons that gave no figure at all
unsettled = [] # the LV2 host's notes of instruments that had not come to rest before a second
for f in sorted(os.listdir(out)):
    path = os.path.join(out, f)
    if f.endswith(".json"):
        program = f[:-5]
        try:
            data = json.load(open(path))
        except ValueError:
            data = {"context": {}, "benchmarks": []}
        simd[program] = data["context"].get("simd", "?")
        # Two repetitions or more give each benchmark's median (the aggregates only); a single
        # one gives its only run, which is then the figure.
        single = {}
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                print("%s %s: %s" % (program, b.get("run_name", b["name"]), b.get("error_message", "failed")),
                      file=sys.stderr)
            elif b.get("aggregate_name") == "median":
                rows[(program, b["run_name"])] = b
            elif b.get("run_type") == "iteration":
                single.setdefault(b["run_name"], []).append(b)
        for name, runs in single.items():
            if len(runs) == 1 and (program, name) not in rows:
                rows[(program, name)] = runs[0]
        if not any(key[0] == program for key in rows):
            empty.append(program)
    elif f.startswith("peer-"):
        found = False
        for line in open(path, errors="replace"):
            if "had not settled" in line: # the host measured it all the same
                unsettled.append(f[5:-4] + ": " + line.strip())
            part = line.split()
            if len(part) == 4 and part[0] == "RESULT":
                try:
                    value = float(part[3])
                except ValueError:
                    continue
                if value == value: # a median of nothing is NaN
                    peers[(f[5:-4], part[1], part[2])] = value
                    found = True
        if not found:
            empty.append("the " + f[5:-4] + " comparison")

def bench(program, name, key):
    b = rows.get((program, name))
    if b is None:
        return None
    if key == "seconds":
        return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    if key == "GBps":
        return b["bytes_per_second"] / 1e9 if "bytes_per_second" in b else None
    if key == "ms_per_s":
        return b["us_per_s"] / 1000.0 if "us_per_s" in b else None
    return b.get(key)

# What a case adds to the first: the host's median of paired differences (both seconds of a
# pair measured a few seconds apart), else the difference of the medians.
def added(scenario, who, one, many):
    d = peers.get((scenario, who, many + "-" + one))
    if d is not None:
        return d
    a, b = peers.get((scenario, who, one)), peers.get((scenario, who, many))
    return None if a is None or b is None else b - a

def per_voice(scenario, who, one, many, count):
    d = added(scenario, who, one, many)
    return None if d is None else d / (count - 1)

def over_idle(who, scenario="first-note"):
    return added(scenario, who, "idle", "notes1")

def synth_past_eight(voices): # what each synth voice past the eighth adds to the whole engine
    a = bench("SynthEngineBench", "BM_SynthPlainVoices/block:256/voices:8", "ms_per_s")
    b = bench("SynthEngineBench", "BM_SynthPlainVoices/block:256/voices:%d" % voices, "ms_per_s")
    return None if a is None or b is None else (b - a) / (voices - 8)

def synth_voice(voices): # what voice number `voices` adds to the whole engine
    a = bench("SynthEngineBench", "BM_SynthPlainVoices/block:256/voices:%d" % (voices - 1), "ms_per_s")
    b = bench("SynthEngineBench", "BM_SynthPlainVoices/block:256/voices:%d" % voices, "ms_per_s")
    return None if a is None or b is None else b - a

def synth_first_eight(): # the mean of the first eight voices
    a = bench("SynthEngineBench", "BM_SynthPlainVoices/block:256/voices:0", "ms_per_s")
    b = bench("SynthEngineBench", "BM_SynthPlainVoices/block:256/voices:8", "ms_per_s")
    return None if a is None or b is None else (b - a) / 8

def piano_voice(frames): # what a piano voice adds to the whole processor (notes 1 -> 16)
    a = bench("ProcessorBench", "PianoChord/notes:1/frames:%d" % frames, "ms_per_s")
    b = bench("ProcessorBench", "PianoChord/notes:16/frames:%d" % frames, "ms_per_s")
    return None if a is None or b is None else (b - a) / 15

def first_note(section): # the whole processor, one section on (ProcessorBench FirstNote)
    a = bench("ProcessorBench", "FirstNote/section:%d/note:0" % section, "ms_per_s")
    b = bench("ProcessorBench", "FirstNote/section:%d/note:1" % section, "ms_per_s")
    return None if a is None or b is None else b - a

def after_note(section): # the first silent second after a note, over the idle processor (FirstNote)
    a = bench("ProcessorBench", "FirstNote/section:%d/note:0" % section, "ms_per_s")
    b = bench("ProcessorBench", "SilenceAfterNote/section:%d" % section, "ms_per_s")
    return None if a is None or b is None else b - a

# program, path, unit, figure, floor or reference, goal for the figure, goal for figure / reference,
# higher is better. The small blocks' rows are left out where their figure is missing (programs
# without those benchmarks).
P = "PianoEngineBench"
table = [
    (P, "piano engine, per stereo voice", "ms/s", bench(P, "BM_PianoRender/voices:16/block:256", "ms_per_s"),
     bench(P, "BM_BareInterpolation/voices:16/block:256", "ms_per_s"), 0.20, None, False),
    (P, "piano engine, per stereo voice, notes struck anywhere in a block", "ms/s",
     bench(P, "BM_PianoRenderStaggered/voices:16/block:256", "ms_per_s"),
     bench(P, "BM_BareInterpolation/voices:16/block:256", "ms_per_s"), 0.20, None, False),
    ("SynthEngineBench", "synth, plain default patch, per voice", "ms/s", bench("SynthEngineBench", "BM_SynthPlain/256", "ms_per_s"),
     None, 0.40, None, False),
    # Floor: the mean of the first eight voices (0 -> 8), which no voice past them should pass.
    ("SynthEngineBench", "synth engine, per voice 8→9 (whole engine)", "ms/s", synth_past_eight(9),
     synth_first_eight(), None, 1.0, False),
    # The first voice and the fifth open a vector of four lanes too: the same kind of step as the
    # ninth, for comparison (no goal of their own).
    ("SynthEngineBench", "synth engine, voice 0→1 (whole engine)", "ms/s", synth_voice(1),
     synth_first_eight(), None, None, False),
    ("SynthEngineBench", "synth engine, voice 4→5 (whole engine)", "ms/s", synth_voice(5),
     synth_first_eight(), None, None, False),
    ("SynthEngineBench", "synth engine, per voice 8→12 (whole engine)", "ms/s", synth_past_eight(12),
     synth_first_eight(), None, 1.0, False),
    ("SynthEngineBench", "synth engine, per voice 8→16 (whole engine)", "ms/s", synth_past_eight(16),
     synth_first_eight(), None, 1.0, False),
    ("FmxEngineBench", "FM, per operator-voice (8 ops, feedback)", "ms/s",
     bench("FmxEngineBench", "renderWithFeedback/voices:8/block:256", "ms_per_s"), None, 0.12, None, False),
    ("AwmEngineBench", "AWM, per voice, two filter sections", "ms/s",
     bench("AwmEngineBench", "BM_AwmRender/voices:16/block:256/type:0", "ms_per_s"),
     bench("AwmEngineBench", "BM_BareInterpolation/voices:16/block:256", "ms_per_s"), 0.25, 1.3, False),
    ("SampleEngineBench", "sample engine, per stereo voice", "ms/s", bench("SampleEngineBench", "renderVoices/voices:16/block:256", "ms_per_s"),
     bench("SampleEngineBench", "bareLaneReference/voices:16/block:256", "ms_per_s"), 0.25, None, False),
    ("ProcessorBench", "whole instrument idle (all on, no notes)", "ms/s", bench("ProcessorBench", "IdleAllOn/256", "ms_per_s"),
     None, 2.0, None, False),
    ("ProcessorBench", "organ B3, 10 keys + rotary, whole plug-in", "ms/s", bench("ProcessorBench", "OrganB3Rotary/256", "ms_per_s"),
     bench("ProcessorBench", "OrganB3RotaryEngineOnly/256", "ms_per_s"), 7.0, None, False),
    ("ProcessorBench", "organ B3, 10 keys + rotary, 32-frame blocks", "ms/s",
     bench("ProcessorBench", "OrganB3Rotary/frames:32", "ms_per_s"),
     bench("ProcessorBench", "OrganB3RotaryEngineOnly/frames:32", "ms_per_s"), 7.0, None, False),
    ("ProcessorBench", "organ B3, 10 keys + rotary, 64-frame blocks", "ms/s",
     bench("ProcessorBench", "OrganB3Rotary/frames:64", "ms_per_s"),
     bench("ProcessorBench", "OrganB3RotaryEngineOnly/frames:64", "ms_per_s"), 7.0, None, False),
    # Floor: the same in 256-frame blocks.
    ("ProcessorBench", "piano, per voice 1→16 notes, 32-frame blocks", "ms/s", piano_voice(32), piano_voice(256),
     None, None, False),
    ("ProcessorBench", "piano, per voice 1→16 notes, 64-frame blocks", "ms/s", piano_voice(64), piano_voice(256),
     None, None, False),
    ("ProcessorBench", "piano, first note over idle (whole plug-in)", "ms/s", first_note(0), None, 1.0, None, False),
    ("ProcessorBench", "organ + rotary, first note over idle (whole plug-in)", "ms/s", first_note(1), None, 1.0, None, False),
    ("ProcessorBench", "synth, first note over idle (whole plug-in)", "ms/s", first_note(2), None, 1.0, None, False),
    ("ProcessorBench", "FM, first note over idle (whole plug-in)", "ms/s", first_note(3), None, 1.0, None, False),
    ("ProcessorBench", "samples, first note over idle (whole plug-in)", "ms/s", first_note(4), None, 1.0, None, False),
    # Once a note's sound has gone, nothing should be left to do: the first silent second
    # costs what the idle processor does.
    ("ProcessorBench", "piano, silence after a note, over idle", "ms/s", after_note(0), None, 0.05, None, False),
    ("ProcessorBench", "organ + rotary, silence after a note, over idle", "ms/s", after_note(1), None, 0.05, None, False),
    ("ProcessorBench", "synth, silence after a note, over idle", "ms/s", after_note(2), None, 0.05, None, False),
    ("ProcessorBench", "FM, silence after a note, over idle", "ms/s", after_note(3), None, 0.05, None, False),
    ("ProcessorBench", "a new instance ready (warm)", "s", bench("ProcessorBench", "NewInstance/iterations:10/real_time", "seconds"),
     None, 0.05, None, False),
    ("PianoReaderBench", ".npno decode, 8 workers", "GB/s", bench("PianoReaderBench", "BM_LoadPiano/8/real_time", "GBps"),
     bench("PianoReaderBench", "BM_MemoryRead/real_time", "GBps"), 1.0, None, True),
    ("PianoReaderBench", ".npno decode, 1 worker", "GB/s", bench("PianoReaderBench", "BM_LoadPiano/1/real_time", "GBps"),
     bench("PianoReaderBench", "BM_MemoryRead/real_time", "GBps"), 0.25, None, True),
]
peer_table = [
    ("organ, 10 keys + rotary (setBfree)", peers.get(("organ", "ours", "chord10")),
     peers.get(("organ", "peer", "chord10")), None, 0.10),
    # Ours includes the global chain's limiter, which works on the sixteen loud notes and rests
    # under one: about 0.003 ms/s of each voice's figure on an AMD Zen 5 (the difference with the
    # piano's volume at -25 dB, ProcessorBench's PianoChord).
    ("piano, per voice 1→16 notes (mda Piano)", per_voice("piano", "ours", "notes1", "notes16", 16),
     per_voice("piano", "peer", "notes1", "notes16", 16), None, 0.50),
    ("organ + rotary, 32-frame blocks (setBfree)", peers.get(("organ@32", "ours", "chord10")),
     peers.get(("organ@32", "peer", "chord10")), None, 0.12),
    ("piano, 16 notes, 32-frame blocks (mda Piano)", peers.get(("piano@32", "ours", "notes16")),
     peers.get(("piano@32", "peer", "notes16")), None, 1.0),
    ("synth, per voice 1→8 notes (mda JX10)", per_voice("synth", "ours", "notes1", "notes8", 8),
     per_voice("synth", "peer", "notes1", "notes8", 8), None, 0.40),
    ("first note over idle, piano (mda Piano)", over_idle("ours"), over_idle("peer"), 1.0, None),
    ("first note over idle, synth (mda JX10)", over_idle("ours", "first-note-synth"),
     over_idle("peer", "first-note-synth"), 1.0, None),
    ("first note over idle, FM (mda DX10)", over_idle("ours", "first-note-fm"),
     over_idle("peer", "first-note-fm"), 1.0, None),
]

def fmt(v):
    return "-" if v is None else ("%.3f" % v if abs(v) < 100 else "%.0f" % v)

def verdict(ok):
    return "?" if ok is None else ("yes" if ok else "no")

print("Our paths beside their floors (medians of shuffled repetitions):")
print("%-44s %5s %9s %9s %7s %-22s %-4s %s" % ("path", "unit", "figure", "floor", "ratio", "goal", "met", "simd"))
for program, path, unit, v, r, goal, ratio_goal, higher in table:
    if v is None and "-frame blocks" in path:
        continue
    ratio = None if v is None or r is None or r == 0 else v / r
    checks = []
    if v is not None and goal is not None:
        checks.append(v >= goal if higher else v <= goal)
    if ratio_goal is not None and ratio is not None:
        checks.append(ratio <= ratio_goal)
    goal_text = ", ".join(([] if goal is None else [("≥" if higher else "≤") + fmt(goal)])
                          + ([] if ratio_goal is None else ["ratio ≤" + fmt(ratio_goal)])) or "-"
    print("%-44s %5s %9s %9s %7s %-22s %-4s %s" % (path, unit, fmt(v), fmt(r), fmt(ratio), goal_text,
                                                  verdict(None if not checks else all(checks)),
                                                  simd.get(program, "-")))

if peers:
    print()
    print("Through the same LV2 host beside a peer (CPU ms per second of audio, medians):")
    if os.path.exists(os.path.join(out, "load.txt")):
        print(open(os.path.join(out, "load.txt")).read().strip())
    # Our plug-in runs the same library code as the processor's benchmarks, in the same environment.
    print("%-44s %9s %9s %7s %-14s %-4s %s" % ("path", "ours", "peer", "ratio", "goal", "met", "simd"))
    for path, v, p, goal, ratio_goal in peer_table:
        if v is None and p is None and "-frame blocks" in path:
            continue
        ratio = None if v is None or p is None or p <= 0 else v / p
        if goal is not None:
            ok, goal_text = (None if v is None else v <= goal), "≤" + fmt(goal) + " ms"
        else:
            ok, goal_text = (None if ratio is None else ratio <= ratio_goal), "ratio ≤" + fmt(ratio_goal)
        print("%-44s %9s %9s %7s %-14s %-4s %s" % (path, fmt(v), fmt(p), fmt(ratio), goal_text, verdict(ok),
                                                  simd.get("ProcessorBench", "-")))
    for note in unsettled:
        print(note)

# A run with nothing to show fails, and so does one where a program or a comparison measured
# nothing: its rows above read "-".
figures = sum(row[3] is not None for row in table) + sum(v is not None for row in peer_table for v in row[1:3])
for what in empty:
    print("measured nothing: " + what, file=sys.stderr)
if figures == 0:
    print("no figure was measured", file=sys.stderr)
sys.exit(1 if figures == 0 or empty else 0)
PY
