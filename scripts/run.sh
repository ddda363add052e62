#!/usr/bin/env bash
# Sets up the machine, builds the engine (release) and runs it on its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec ./build/release/src/torvex-engine
