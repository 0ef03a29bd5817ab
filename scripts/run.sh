#!/usr/bin/env bash
# Sets up a fresh machine, builds the instrument (the stand-alone program and the VST3 and LV2
# bundles the README installs) and starts the stand-alone program.
# JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "${JOBS:-$(nproc)}" --target SonvaraOrvel_Standalone SonvaraOrvel_VST3 SonvaraOrvel_LV2
exec "build/plugin/SonvaraOrvel_artefacts/Release/Standalone/Sonvara Orvel" "$@"
