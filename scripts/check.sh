#!/usr/bin/env bash
# Code checks that need no test run: clang-format on every tracked C++ file, and clang-tidy
# (.clang-tidy: naming and a few bug patterns are errors, the rest is advice) on the C++ files
# that changed. Exits non-zero on a formatting difference or a tidy error.
#
#   scripts/check.sh [BASE_REF]
#
# "Changed" is what this checkout adds to BASE_REF: commits not yet in it, staged and unstaged
# edits, and new untracked files. BASE_REF defaults to the branch's upstream, else origin/main,
# else main. When that adds nothing (a fresh clone of main, or main itself) the files of the last
# commit are checked, so CI looks at the change it was started for. A clone without the parent
# commit (git clone --depth 1) has no last change to look at; tidy then checks nothing and says so.
# CHECK_TIDY_ALL=1 checks every file instead (slow: about 25 s per Beast-heavy file).
#
# Needs build/ci/compile_commands.json (cmake --preset ci), for the compiler flags of each file.
set -euo pipefail
cd "$(dirname "$0")/.."

clangFormat=clang-format-14
clangTidy=clang-tidy-14
compileDB=build/ci
cxxFiles=(':(glob)src/**/*.cpp' ':(glob)src/**/*.hpp' ':(glob)tests/**/*.cpp' ':(glob)tests/**/*.hpp'
          ':(glob)fuzz/**/*.cpp' ':(glob)fuzz/**/*.hpp' ':(glob)bench/tools/**/*.cpp'
          ':(glob)bench/tools/**/*.hpp')

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check.sh: needs a git checkout, to know which files are tracked and which changed"
  exit 1
fi

status=0

echo "=== clang-format"
formatLog=$(mktemp)
trap 'rm -f "$formatLog"' EXIT
if ! git ls-files -z -- "${cxxFiles[@]}" | xargs -0 "$clangFormat" --dry-run --Werror >"$formatLog" 2>&1; then
  grep -o '^[^:]*\.[ch]pp' "$formatLog" | sort -u | sed 's/^/  not formatted: /'
  head -n 20 "$formatLog"
  echo "clang-format: the files above differ from .clang-format; fix with"
  echo "  git ls-files -z -- 'src/*.[ch]pp' 'tests/*.[ch]pp' 'fuzz/*.[ch]pp' 'bench/tools/*.[ch]pp' | xargs -0 $clangFormat -i"
  status=1
fi

changedFiles() {
  local base=${1:-}
  if [ -z "$base" ]; then
    for candidate in '@{upstream}' origin/main main; do
      if git rev-parse --verify -q "$candidate^{commit}" >/dev/null; then
        base=$candidate
        break
      fi
    done
  fi
  {
    if [ -n "$base" ]; then
      git diff --name-only --diff-filter=d "$(git merge-base HEAD "$base")" HEAD -- "${cxxFiles[@]}"
    fi
    git diff --name-only --diff-filter=d HEAD -- "${cxxFiles[@]}"
    git ls-files --others --exclude-standard -- "${cxxFiles[@]}"
  } | sort -u
}

echo "=== clang-tidy"
if [ ! -f "$compileDB/compile_commands.json" ]; then
  echo "clang-tidy: $compileDB/compile_commands.json is missing; run: cmake --preset ci"
  exit 1
fi
if [ "${CHECK_TIDY_ALL:-0}" = 1 ]; then
  mapfile -t files < <(git ls-files -- "${cxxFiles[@]}")
else
  mapfile -t files < <(changedFiles "${1:-}")
  if ((${#files[@]} == 0)); then
    if git rev-parse --verify -q 'HEAD~1^{commit}' >/dev/null; then
      echo "nothing changed against the base; checking the last commit"
      mapfile -t files < <(git diff --name-only --diff-filter=d HEAD~1 HEAD -- "${cxxFiles[@]}")
    else
      echo "nothing changed and the last commit has no parent here; no file to tidy"
    fi
  fi
fi
# Asio and Beast compiled once: library code, not ours, and the slowest file to parse.
files=("${files[@]/src\/asio\/asio_impl.cpp/}")
mapfile -t files < <(printf '%s\n' "${files[@]}" | sed '/^$/d')

if ((${#files[@]})); then
  printf '  %s\n' "${files[@]}"
  # Findings in a header count only when that header changed too; an unchanged header's findings
  # belong to whoever changes it next. ('^$' matches no file.)
  changedHeaders=$(printf '%s\n' "${files[@]}" | grep '\.hpp$' | sed 's/[.]/\\./g' | paste -sd '|' || true)
  headerFilter='^$'
  if [ -n "$changedHeaders" ]; then
    headerFilter=".*/($changedHeaders)\$"
  fi
  # The compile commands are GCC's: clang does not know some of its -Wno-* options, and GCC's
  # build is the warning gate, so clang's own compiler warnings do not fail the check.
  # Each file's report is printed in one piece, so parallel runs do not interleave.
  tidyOne='out=$("$@" 2>&1); rc=$?; [ -z "$out" ] || printf "%s\n" "$out"; exit $((rc ? 1 : 0))'
  if ! printf '%s\0' "${files[@]}" |
      xargs -0 -n 1 -P "$(nproc)" bash -c "$tidyOne" tidy "$clangTidy" -p "$compileDB" --quiet \
        --header-filter="$headerFilter" --extra-arg=-Wno-unknown-warning-option \
        --extra-arg=-Wno-error; then
    echo "clang-tidy: errors in the files above"
    status=1
  fi
else
  echo "no C++ file to tidy"
fi

exit "$status"
