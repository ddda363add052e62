#!/usr/bin/env bash
# Builds the Debian package torvex-engine from the release build (cmake/Package.cmake) and checks
# it with lintian. Prints the package's path. One line per step; their output: build/logs/ (see
# scripts/steps.sh; -v or VERBOSE=1 shows it).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
parseVerbose "$@"

setUpAndBuildRelease
step package-release "packaging" cmake --build --preset release --target package
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$stepLog")
if [ -z "$deb" ]; then
  echo "no package named in the packaging output: $stepLog"
  exit 1
fi
step lintian "checking the package (lintian)" lintian --fail-on error "$deb"
# Its findings (warnings and notes; an error has failed the step), without its other remarks.
grep -E '^[A-Z]: ' "$stepLog" || true
echo "package: $deb"
