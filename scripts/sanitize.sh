#!/usr/bin/env bash
# Builds the format and engine code with sanitizers (default AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs their tests. SANITIZE=thread for ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${SANITIZE:-address,undefined}
dir=build-${sanitize//,/-}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_WITH_JUCE=OFF -DSV_SANITIZE="$sanitize" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$dir" -j "$(nproc)" --target sv_core_tests
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 900 ${CTEST_ARGS:-}
