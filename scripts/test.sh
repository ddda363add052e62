#!/usr/bin/env bash
# Sets up the machine, builds the engine and runs every test: the normal build (with the format
# and clang-tidy checks of scripts/check.sh), then the address+undefined sanitizer build and the
# thread-sanitizer build. Exits non-zero on any failure.
#
#   scripts/test.sh [-v] [PRESET...]     (default presets: ci asan-ubsan tsan)
#
# One line per step; each step's output goes to build/logs/<step>.log (scripts/steps.sh). A failed
# step shows the end of its log; a failed test run shows the output of the failed tests. -v or
# VERBOSE=1 shows everything as it comes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
parseVerbose "$@"
set -- "${stepArgs[@]}"

bash scripts/setup.sh
if [ -f tests/package-lock.json ]; then
  step npm "installing node packages" npm ci --prefix tests --no-audit --no-fund --loglevel=error
fi

jobs=$(nproc)
# Compiler cache keyed on paths relative to the checkout, so a fresh clone reuses earlier builds.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1

# The failed tests' part of a ctest log: every line but the start and pass lines of the tests
# that passed, so what is left is the failed tests with their output, and the summary.
showFailedTests() {
  local log=$1 kept
  kept=$(grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' \
         "$log" || true)
  local lines
  lines=$(printf '%s\n' "$kept" | wc -l)
  echo "--- failed tests and their output:"
  if ((lines > 1500)); then
    printf '%s\n' "$kept" | head -n 1000
    echo "... ($((lines - 1400)) lines left out; the whole log is named below)"
    printf '%s\n' "$kept" | tail -n 400
  else
    printf '%s\n' "$kept"
  fi
  echo "---"
}

run_preset() {
  local preset=$1
  step "configure-$preset" "configuring $preset" cmake --preset "$preset"
  step "build-$preset" "building $preset" cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = ci ]; then
    # Formatting of every C++ file, clang-tidy on the changed ones (needs the ci compile commands).
    step check "checking format and tidy" bash scripts/check.sh
  fi
  local repeat=()
  if [ "$preset" != ci ]; then
    # Sanitized binaries run several times slower: a timing-bound test that misses its window
    # once is run again (a real fault fails both runs).
    repeat=(--repeat until-pass:2)
  fi
  local status=0
  runStep "test-$preset" "testing $preset" \
    ctest --preset "$preset" -j "$jobs" --timeout 900 "${repeat[@]}" || status=$?
  if ((status != 0)); then
    if [ "$VERBOSE" != 1 ]; then
      showFailedTests "$stepLog"
    fi
    echo "full output: $stepLog"
    exit "$status"
  fi
  grep -E '^[0-9]+% tests passed' "$stepLog" | sed 's/^/  /' || true
}

presets=("${@:-ci asan-ubsan tsan}")
for preset in ${presets[@]}; do
  run_preset "$preset"
done
