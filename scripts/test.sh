#!/usr/bin/env bash
# Sets up a fresh machine, builds everything in build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSV_BUILD_BENCH=ON
cmake --build build -j "$jobs"
# Plug-in tests run headless; an X server stands by for the few that open a window.
xvfb-run -a ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
