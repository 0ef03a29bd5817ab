#!/usr/bin/env bash
# Builds with sanitizers (default AddressSanitizer + UndefinedBehaviorSanitizer) and runs the
# tests; SANITIZE=thread for ThreadSanitizer.
#   Default: the format and engine code without JUCE, and their tests.
#   SANITIZE_HOSTS=1: the plug-in bundles and the real hosts (tests/hosts), all built with the
#   sanitizer, and the host checks; with SANITIZE=thread these race state restores on the
#   host's thread against the plug-in's message thread, and any report fails the run.
# JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${SANITIZE:-address,undefined}
jobs=${JOBS:-$(nproc)}

if [[ "${SANITIZE_HOSTS:-0}" == 1 ]]; then
    dir=build-hosts-${sanitize//,/-}
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_WITH_JUCE=ON -DSV_SANITIZE="$sanitize" \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build "$dir" -j "$jobs" --target sv_lv2_host sv_vst3_host
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir "$dir" -L host --output-on-failure --timeout 900 ${CTEST_ARGS:-}
    exit
fi

dir=build-${sanitize//,/-}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_WITH_JUCE=OFF -DSV_SANITIZE="$sanitize" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$dir" -j "$jobs" --target sv_core_tests
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 ${CTEST_ARGS:-}
