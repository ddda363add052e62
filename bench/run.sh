#!/usr/bin/env bash
# The benchmark in one command: installs its tools (nginx-light, wrk), builds a Release engine and
# the benchmark's own peers, then runs bench/bench.py. Arguments go to bench.py (--quick,
# --rounds N, --seconds S, --only small,large,upload,sse,ws,startup, --out FILE).
# Not part of the tests: it takes several minutes and needs the machine to itself.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-/tmp/torvex-bench-build}"

packages=(nginx-light wrk python3 g++ cmake ninja-build pkg-config
          libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target torvex-engine

mkdir -p "$build/bench"
g++ -std=c++20 -O2 -Wall -Wextra "$root/bench/tools/bench_peer.cpp" -o "$build/bench/bench_peer" \
    -lcrypto -pthread
# Linked exactly like the engine (no --as-needed), so that it loads the same libraries.
g++ -std=c++20 -O2 "$root/bench/tools/link_floor.cpp" -o "$build/bench/link_floor" \
    -Wl,--no-as-needed -lcurl -lboost_url -lssl -lcrypto

exec python3 "$root/bench/bench.py" --engine "$build/src/torvex-engine" --tools "$build/bench" "$@"
