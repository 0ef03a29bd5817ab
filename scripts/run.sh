#!/usr/bin/env bash
# Sets up a fresh machine, builds the instrument and starts it as a stand-alone program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target SonvaraOrvel_Standalone
exec "build/plugin/SonvaraOrvel_artefacts/Release/Standalone/Sonvara Orvel" "$@"
