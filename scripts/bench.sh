#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints the speed table: for each path its figure, the
# bare-loop reference where there is one, the goal and whether the goal is met.
# For the idle instrument the reference is the same instrument with its global chain and rotary
# computed on every sample; for the organ, the organ engine and rotary alone; for the synth and
# FM engines, which have no bare loop, the scalar engine they replaced (kept in the tests).
# Units: CPU ms per second of audio at 48 kHz in 256-frame blocks; GB/s of decoded audio;
# seconds for a new instance. Figures from a shared, busy machine are noisy: compare runs made
# side by side. BENCH_MIN_TIME (seconds per row, default 0.5) trades time for steadiness.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSV_BUILD_BENCH=ON > /dev/null
targets=(PianoEngineBench SynthEngineBench FmxEngineBench AwmEngineBench SampleEngineBench
         PianoReaderBench OrganEngineBench ProcessorBench)
cmake --build "$build" -j "${BENCH_JOBS:-3}" --target "${targets[@]}"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
min=${BENCH_MIN_TIME:-0.5}
run() { # name, filter
    "$build/bench/$1" --benchmark_filter="$2" --benchmark_min_time="$min" \
        --benchmark_format=json --benchmark_out="$out/$1.json" --benchmark_out_format=json > /dev/null
}
run PianoEngineBench '^BM_(PianoRender|BareInterpolation)/voices:16/block:256$'
run SynthEngineBench '^BM_SynthPlain(Reference)?/256$'
run FmxEngineBench '^(render|reference)WithFeedback/voices:8/block:256$'
run AwmEngineBench '^BM_(AwmRender/voices:16/block:256/type:0|BareInterpolation/voices:16/block:256)$'
run SampleEngineBench '^(renderVoices/voices:16/block:256|plainCubicReference/block:256)$'
run OrganEngineBench '^BM_B3ChordFullWithRotary/256$'
run ProcessorBench '^(IdleAllOn/256|IdleAllOnWholeChain/256|OrganB3Rotary/256|NewInstance/.*)$'
run PianoReaderBench '^(BM_LoadPiano/(1|8)/real_time|BM_MemoryRead/real_time)$'

python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
rows = {}
for f in os.listdir(out):
    for b in json.load(open(os.path.join(out, f)))["benchmarks"]:
        rows[(f[:-5], b["name"])] = b

def get(bench, name, key):
    b = rows.get((bench, name))
    if b is None:
        return None
    if key == "seconds":
        return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b.get(key)

# path, unit, (bench, name, key) of the figure, of the reference (or None), goal, higher is better
table = [
    ("piano engine, per stereo voice", "ms/s", ("PianoEngineBench", "BM_PianoRender/voices:16/block:256", "ms_per_s"),
     ("PianoEngineBench", "BM_BareInterpolation/voices:16/block:256", "ms_per_s"), 0.20, False),
    ("synth, plain default patch, per voice", "ms/s", ("SynthEngineBench", "BM_SynthPlain/256", "ms_per_s"),
     ("SynthEngineBench", "BM_SynthPlainReference/256", "ms_per_s"), 0.40, False),
    ("FM, per operator-voice (8 ops, feedback)", "ms/s", ("FmxEngineBench", "renderWithFeedback/voices:8/block:256", "ms_per_s"),
     ("FmxEngineBench", "referenceWithFeedback/voices:8/block:256", "ms_per_s"), 0.12, False),
    ("AWM, per voice, two filter sections", "ms/s", ("AwmEngineBench", "BM_AwmRender/voices:16/block:256/type:0", "ms_per_s"),
     ("AwmEngineBench", "BM_BareInterpolation/voices:16/block:256", "ms_per_s"), 0.25, False),
    ("sample engine, per stereo voice", "ms/s", ("SampleEngineBench", "renderVoices/voices:16/block:256", "ms_per_s"),
     ("SampleEngineBench", "plainCubicReference/block:256", "ms_per_s"), 0.25, False),
    ("whole instrument idle (all on, no notes)", "ms/s", ("ProcessorBench", "IdleAllOn/256", "ms_per_s"),
     ("ProcessorBench", "IdleAllOnWholeChain/256", "ms_per_s"), 2.0, False),
    ("organ B3, 10 keys + rotary, whole plug-in", "ms/s", ("ProcessorBench", "OrganB3Rotary/256", "ms_per_s"),
     ("OrganEngineBench", "BM_B3ChordFullWithRotary/256", "ms_per_s"), 7.0, False),
    ("a new instance ready (warm)", "s", ("ProcessorBench", "NewInstance/iterations:10/real_time", "seconds"), None, 0.05, False),
    (".npno decode, 8 workers", "GB/s", ("PianoReaderBench", "BM_LoadPiano/8/real_time", "GBps"),
     ("PianoReaderBench", "BM_MemoryRead/real_time", "GBps"), 1.0, True),
    (".npno decode, 1 worker", "GB/s", ("PianoReaderBench", "BM_LoadPiano/1/real_time", "GBps"),
     ("PianoReaderBench", "BM_MemoryRead/real_time", "GBps"), 0.25, True),
]

def fmt(v):
    return "-" if v is None else ("%.3f" % v if v < 100 else "%.0f" % v)

print("%-42s %5s %9s %9s %7s  %s" % ("path", "unit", "figure", "reference", "goal", "met"))
for path, unit, fig, ref, goal, higher in table:
    v = get(*fig)
    r = None
    if ref is not None:
        r = get(*ref)
    met = "?" if v is None else ("yes" if (v >= goal if higher else v <= goal) else "no")
    print("%-42s %5s %9s %9s %7s  %s" % (path, unit, fmt(v), fmt(r), ("≥" if higher else "≤") + fmt(goal), met))
PY
