# Set-up steps that print one line each and keep their whole output in a log file. Sourced by
# setup.sh, run.sh, test.sh and package.sh; not a command of its own.
#
#   step NAME LABEL COMMAND...     runs COMMAND with its output in $STEP_LOG_DIR/NAME.log and
#                                  prints "LABEL ... ok (12s)". On failure it prints the last 40
#                                  lines of that log and its path, and exits with COMMAND's status.
#   runStep NAME LABEL COMMAND...  the same, but returns COMMAND's status and leaves the report of a
#                                  failure to the caller; stepLog names the log.
#   parseVerbose "$@"              takes -v / --verbose out of the arguments (into stepArgs) and
#                                  turns VERBOSE on.
#   setUpAndBuildRelease           setup.sh, then the release build (from the checkout's root).
#
# VERBOSE=1 (or -v) shows each step's output as it comes; the log gets it too. STEP_LOG_DIR
# defaults to build/logs of the checkout; it is exported, so scripts started by a script log to
# the same folder. COMMAND must be a program, not a shell function: a function run here would
# not stop at its first failing command.

: "${STEP_LOG_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/logs}"
export STEP_LOG_DIR
export VERBOSE="${VERBOSE:-0}"
stepLog=""
stepTailLines=40

parseVerbose() {
  stepArgs=()
  local arg
  for arg in "$@"; do
    case "$arg" in
      -v | --verbose) VERBOSE=1 ;;
      *) stepArgs+=("$arg") ;;
    esac
  done
}

runStep() {
  local name=$1 label=$2
  shift 2
  mkdir -p "$STEP_LOG_DIR" || return
  stepLog="$STEP_LOG_DIR/$name.log"
  local start=$SECONDS status=0
  if [ "$VERBOSE" = 1 ]; then
    echo "=== $label: $*"
    "$@" 2>&1 | tee "$stepLog" || status=$?
    printf '=== %s ... ' "$label"
  else
    printf '%s ... ' "$label"
    "$@" >"$stepLog" 2>&1 || status=$?
  fi
  if ((status == 0)); then
    printf 'ok (%ds)\n' $((SECONDS - start))
  else
    printf 'FAILED (exit status %d, %ds)\n' "$status" $((SECONDS - start))
  fi
  return "$status"
}

# The end of a failed step's log (already on screen in verbose mode) and where the rest is.
showStepFailure() {
  local log=$1
  if [ "$VERBOSE" != 1 ]; then
    echo "--- last $stepTailLines lines of its output:"
    tail -n "$stepTailLines" "$log"
    echo "---"
  fi
  echo "full output: $log"
}

step() {
  local status=0
  runStep "$@" || status=$?
  if ((status != 0)); then
    showStepFailure "$stepLog"
    exit "$status"
  fi
}

# Sets up the machine and builds the release preset (the engine and its manual page).
setUpAndBuildRelease() {
  bash scripts/setup.sh
  step configure-release "configuring release" cmake --preset release
  step build-release "building release" cmake --build --preset release -j "$(nproc)"
}
