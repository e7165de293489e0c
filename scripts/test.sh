#!/usr/bin/env bash
# Builds the trees and runs every test: the platform-neutral logic natively under ASan and
# UBSan, short libFuzzer runs of the text-format readers, then everything (unit and integration
# tests) as Windows programs under Wine.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" || exit 1
cd "$root"
jobs=$(nproc)
status=0

build() {
  local preset=$1
  shift
  mkdir -p build
  if ! { cmake --preset "$preset" && cmake --build "build/$preset" -j"$jobs" "$@"; } >"build/$preset-build.log" 2>&1; then
    tail -n 60 "build/$preset-build.log"
    echo "$preset build failed (full output in build/$preset-build.log)"
    exit 1
  fi
}
build native
build windows
build fuzz --target qvn_fuzz_all

echo "== native tests (ASan + UBSan)"
ctest --test-dir build/native --output-on-failure -j"$jobs" || status=1
echo "== fuzz smoke runs (libFuzzer, ASan + UBSan)"
ctest --test-dir build/fuzz -L fuzz --output-on-failure || status=1
echo "== Windows tests under Wine"
ctest --test-dir build/windows --output-on-failure || status=1
exit $status
