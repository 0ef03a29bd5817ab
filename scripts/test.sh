#!/usr/bin/env bash
# Sets up a fresh machine, builds everything in build/ and runs every test.
# JOBS sets the build's parallel jobs and the tests run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSV_BUILD_BENCH=ON
cmake --build build -j "$jobs"
# Plug-in tests run headless; an X server stands by for the few that open a window. It must not
# reset when its last client leaves: test programs come and go in parallel, and one connecting
# while the server resets loses its connection (and dies of SIGPIPE at its next request).
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
