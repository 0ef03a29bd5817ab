#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (FUZZ_SECONDS, default 60).
# FUZZERS="NpnoFuzz SvmFuzz" limits the run to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_BUILD_FUZZ=ON -DSV_BUILD_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSV_WITH_JUCE=${FUZZ_WITH_JUCE:-OFF}
cmake --build build-fuzz -j "$(nproc)" --target sv_fuzzers
seconds=${FUZZ_SECONDS:-60}
for exe in build-fuzz/fuzz/*Fuzz; do
    name=$(basename "$exe")
    if [ -n "${FUZZERS:-}" ] && [[ " $FUZZERS " != *" $name "* ]]; then continue; fi
    mkdir -p "build-fuzz/corpus/$name"
    echo "== $name"
    "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576 "build-fuzz/corpus/$name"
done
