#!/usr/bin/env bash
# Sets up the machine, builds the engine and runs every test: the normal build (with the format
# and clang-tidy checks of scripts/check.sh), then the address+undefined sanitizer build and the
# thread-sanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ -f tests/package-lock.json ]; then
  npm ci --prefix tests --no-audit --no-fund --loglevel=error
fi

jobs=$(nproc)
# Compiler cache keyed on paths relative to the checkout, so a fresh clone reuses earlier builds.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1

run_preset() {
  local preset=$1
  echo "=== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = ci ]; then
    # Formatting of every C++ file, clang-tidy on the changed ones (needs the ci compile commands).
    bash scripts/check.sh
  fi
  local repeat=()
  if [ "$preset" != ci ]; then
    # Sanitized binaries run several times slower: a timing-bound test that misses its window
    # once is run again (a real fault fails both runs).
    repeat=(--repeat until-pass:2)
  fi
  ctest --preset "$preset" -j "$jobs" --timeout 900 "${repeat[@]}"
}

presets=("${@:-ci asan-ubsan tsan}")
for preset in ${presets[@]}; do
  run_preset "$preset"
done
