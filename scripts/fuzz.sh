#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang-14, ASan + UBSan) and runs each for a
# given time, starting from its seed corpus in fuzz/corpus/<target>/. New inputs and crash
# artifacts go to a scratch folder, never into the repo. Prints executions and findings per target
# and exits non-zero when any target found something.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets are named without the _fuzz suffix (json_roundtrip, http_head, ...); default: all.
# Environment:
#   FUZZ_BUILD_DIR  build folder (default build/fuzz)
#   FUZZ_WORK_DIR   scratch folder for new inputs, artifacts and logs (default: a new folder
#                   under ${TMPDIR:-/tmp})
#   FUZZ_PARALLEL   targets run at the same time (default 1); each uses one core
#   FUZZ_NICE       niceness of the fuzzing processes (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all_targets=(json_roundtrip proxy_request watch_request cookies headers path query ws_frame http_head
             page_proxy)
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${all_targets[@]}")
fi
build=${FUZZ_BUILD_DIR:-build/fuzz}
work=${FUZZ_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/engine-fuzz.XXXXXX")}
parallel=${FUZZ_PARALLEL:-1}
niceness=${FUZZ_NICE:-10}

for t in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$t" ]; then
    echo "unknown fuzz target: $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

echo "=== build: $build"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

run_one() {
  local t=$1
  local dir="$work/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then
    dict=(-dict="fuzz/dict/$t.dict")
  fi
  # The first corpus folder receives the new inputs; the seed corpus is only read.
  nice -n "$niceness" "$build/fuzz/${t}_fuzz" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 || true
}

echo "=== fuzzing ${targets[*]} for ${seconds}s each, $parallel at a time; scratch: $work"
running=0
for t in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

status=0
printf '%-16s %14s %8s %10s  %s\n' target execs cov corpus findings
for t in "${targets[@]}"; do
  dir="$work/$t"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*')
  found=$(find "$dir/corpus" -type f | wc -l)
  artifacts=$(find "$dir/artifacts" -type f | sort)
  if [ -n "$artifacts" ]; then
    status=1
    findings=$(echo "$artifacts" | xargs -n1 basename | tr '\n' ' ')
  elif grep -q 'ERROR: libFuzzer\|==ERROR\|runtime error' "$dir/log"; then
    status=1
    findings="see $dir/log"
  else
    findings=none
  fi
  printf '%-16s %14s %8s %10s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "$found" "$findings"
done
echo "logs, new inputs and artifacts: $work"
exit $status
