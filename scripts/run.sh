#!/usr/bin/env bash
# Sets up the machine, builds the engine (release) and runs it on its defaults. The set-up steps
# print one line each (their output: build/logs/, see scripts/steps.sh; -v or VERBOSE=1 shows
# it); the engine's own output is shown as it comes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
parseVerbose "$@"

setUpAndBuildRelease
exec ./build/release/src/torvex-engine
