#!/usr/bin/env bash
# Installs every Debian package that building, running, packaging and testing the engine needs.
# Idempotent: when everything is present it only checks and returns. Prints one line; apt-get's
# output goes to build/logs/ (see scripts/steps.sh; -v or VERBOSE=1 shows it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
parseVerbose "$@"

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl nghttp2-server python3
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  nodejs chromium
  dpkg-dev lintian systemd man-db
  tinyproxy microsocks nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's own nodejs comes without npm; the machines' Node.js build brings its own.
if ! command -v npm >/dev/null 2>&1 && ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed'; then
  missing+=(npm)
fi

if ((${#missing[@]} == 0)); then
  echo "checking packages ... all ${#packages[@]} present"
  exit 0
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
# env, because sudo does not pass the caller's environment on.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
step apt-update "updating package lists" "${apt[@]}" update -qq
step apt-install "installing packages: ${missing[*]}" \
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
