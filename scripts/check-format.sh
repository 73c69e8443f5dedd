#!/usr/bin/env bash
# Checks the C++ sources against .clang-format; with --fix, rewrites them.
#   scripts/check-format.sh          lists what is off and fails
#   scripts/check-format.sh --fix    formats in place (make format)
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z "$formatter" ]]; then
  echo "clang-format is not installed (scripts/install-deps.sh --test)" >&2
  exit 1
fi

# The tracked sources; a tree without git (an unpacked release) checks what it holds.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi

if [[ "${1:-}" == "--fix" ]]; then
  "$formatter" -i --style=file -- "${files[@]}"
else
  "$formatter" --dry-run --Werror --style=file -- "${files[@]}"
fi
