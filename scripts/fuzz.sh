#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while, then prints a table of
# targets, executions, executions per second and new crashes.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_JOBS      fuzzing processes per target (libFuzzer -fork; default 1)
#   FUZZERS        "NpnoFuzz SvmFuzz" builds and runs only those targets
#   FUZZ_WITH_JUCE ON adds the targets that link the plug-in code
# Every run keeps its corpus in build-fuzz/corpus/<target> and its findings (crash-*, timeout-*,
# oom-*, leak-*) in build-fuzz/findings/<target>/. Seeds of any size are kept whole.
set -euo pipefail
cd "$(dirname "$0")/.."

# FUZZERS builds only the targets it names: each must be one of fuzz/*Fuzz.cpp, or of
# fuzz/plugin/*Fuzz.cpp with FUZZ_WITH_JUCE=ON.
read -r -a chosen <<<"${FUZZERS:-}"
for name in "${chosen[@]}"; do
    if [ -f "fuzz/plugin/$name.cpp" ] && [ "${FUZZ_WITH_JUCE:-OFF}" != ON ]; then
        echo "$name links the plug-in code: run it with FUZZ_WITH_JUCE=ON" >&2
        exit 2
    fi
    if [ ! -f "fuzz/$name.cpp" ] && [ ! -f "fuzz/plugin/$name.cpp" ]; then
        echo "no fuzz target $name; there are:" $(basename -s .cpp fuzz/*Fuzz.cpp fuzz/plugin/*Fuzz.cpp) >&2
        exit 2
    fi
done

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_BUILD_FUZZ=ON -DSV_BUILD_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSV_WITH_JUCE=${FUZZ_WITH_JUCE:-OFF}
if [ ${#chosen[@]} -gt 0 ]; then
    cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-3}" --target "${chosen[@]}"
else
    cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-3}" --target sv_fuzzers
fi
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
# Undefined behaviour stops the run and leaves its input behind; leaks are reported too.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}

# The targets this configuration builds (CMake lists them): an executable that an earlier
# configuration left in build-fuzz/fuzz (FUZZ_WITH_JUCE=ON's, say) is neither rebuilt nor run.
mapfile -t configured < build-fuzz/fuzz/fuzzers.txt
summary=()
for name in "${configured[@]}"; do
    [ -n "$name" ] || continue
    if [ ${#chosen[@]} -gt 0 ] && [[ " ${chosen[*]} " != *" $name "* ]]; then continue; fi
    exe="build-fuzz/fuzz/$name"
    corpus="build-fuzz/corpus/$name"
    findings="build-fuzz/findings/$name"
    mkdir -p "$corpus" "$findings"
    log="build-fuzz/findings/$name.log"
    before=$(find "$findings" -maxdepth 1 -type f | wc -l)
    echo "== $name"
    # -timeout: an input running 10 s is a hang; the memory limits make an input that asks for
    # more than 1 GB at once, or grows the process past 2 GB, a finding of its own.
    set +e
    "$exe" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" >"$log" 2>&1
    status=$?
    set -e
    after=$(find "$findings" -maxdepth 1 -type f | wc -l)
    # Executions: the last status line ("#N: ... exec/s: R ...") of a fork run, or the final
    # statistics of a single-process run.
    runs=$(grep -aoE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
    final=$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1 || true)
    [ -n "$final" ] && runs=$final
    rate=$(grep -aoE 'exec/s:? *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1 || true)
    avg=$(grep -aoE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1 || true)
    [ -n "$avg" ] && rate=$avg
    summary+=("$(printf '%-26s %12s %9s %12s %6s' "$name" "${runs:-0}" "${rate:-0}" "$((after - before))" "$status")")
    tail -n 3 "$log"
done

if [ ${#summary[@]} -eq 0 ]; then
    echo "no fuzz target ran" >&2
    exit 1
fi
echo
printf '%-26s %12s %9s %12s %6s\n' "target" "executions" "exec/s" "new crashes" "exit"
for row in "${summary[@]}"; do echo "$row"; done
