#!/usr/bin/env bash
# Builds the trees and runs every test: the platform-neutral logic natively under ASan and
# UBSan, short libFuzzer runs of the text-format readers, then everything (unit and integration
# tests) as Windows programs under Wine, side by side. Each stage is announced as it starts; the
# last line is the verdict, "N passed, N failed, N skipped", counted over the CTest tests of all
# trees.
#
# The GoogleTest programs run their tests in a shuffled order. The seed is printed once; to
# repeat a run's order, give it back: QVN_TEST_SEED=<seed> bash scripts/test.sh
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)
started=$SECONDS

passed=0
failed=0
skipped=0
failed_names=()
skipped_names=()

stage() { echo "== $* [$((SECONDS - started)) s]"; }

verdict() {
  [ ${#skipped_names[@]} -eq 0 ] || echo "skipped: ${skipped_names[*]}"
  [ ${#failed_names[@]} -eq 0 ] || echo "failed: ${failed_names[*]}"
  echo "$passed passed, $failed failed, $skipped skipped"
}

stage "installing missing packages"
if ! "$root/scripts/install-deps.sh"; then
  failed=1
  failed_names+=("install-deps")
  verdict
  exit 1
fi

# build <preset> [targets...]: returns non-zero (after showing the end of its log) when it fails.
build() {
  local preset=$1
  shift
  local log="build/$preset-build.log"
  stage "building the $preset tree (log: $log)"
  mkdir -p build
  if ! { cmake --preset "$preset" && cmake --build "build/$preset" -j"$jobs" "$@"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "the $preset build failed (full output in $log)"
    failed=$((failed + 1))
    failed_names+=("build:$preset")
    return 1
  fi
}

# run_ctest <title> <ctest arguments...>: runs one tree's tests, showing each result as it comes,
# and counts them. Only "Passed" counts as passed and only a test that skipped itself as skipped;
# anything else (failed, timed out, not run because its fixture failed) counts as failed. The
# Wine session fixtures are counted only when they fail.
run_ctest() {
  local title=$1
  shift
  local out
  out=$(mktemp)
  stage "$title"
  ctest "$@" 2>&1 | tee "$out"
  local name status
  while read -r name status; do
    case "$status" in
    passed)
      case "$name" in wine_session_*) ;; *) passed=$((passed + 1)) ;; esac
      ;;
    skipped)
      skipped=$((skipped + 1))
      skipped_names+=("$name")
      ;;
    *)
      failed=$((failed + 1))
      failed_names+=("$name")
      ;;
    esac
  done < <(awk '
    match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
      rest = substr($0, RSTART + RLENGTH)
      split(rest, word, " ")
      status = "failed"
      if (rest ~ / Passed +[0-9.]+ sec *$/) status = "passed"
      else if (rest ~ /\*\*\*Skipped /) status = "skipped"
      print word[1], status
    }' "$out")
  if ! grep -qE '^ *[0-9]+/[0-9]+ +Test +#' "$out"; then
    failed=$((failed + 1))
    failed_names+=("ctest:$title")
  fi
  rm -f "$out"
}

seed=${QVN_TEST_SEED:-$(( ((RANDOM << 15) | RANDOM) % 99999 + 1 ))}
export GTEST_SHUFFLE=1
export GTEST_RANDOM_SEED=$seed
stage "test order: every GoogleTest program shuffles its tests with seed $seed (repeat with QVN_TEST_SEED=$seed)"

if build native; then
  run_ctest "native tests (ASan + UBSan)" --test-dir build/native --output-on-failure -j"$jobs"
fi
if build fuzz --target qvn_fuzz_all; then
  run_ctest "fuzz smoke runs (libFuzzer, ASan + UBSan)" --test-dir build/fuzz -L fuzz --output-on-failure
fi
# The Wine test programs run side by side (each scenario has a folder of its own; they share one
# Wine session, whose start and stop CTest runs before the first and after the last).
if build windows; then
  # The programs on the real device ask for their peak memory in GB (CMakeLists.txt); the
  # resource file offers what is available now, less 3 GB for the rest, and never less than the
  # largest single need (CTest's own option names the file).
  memory_gb=$(awk '/^MemAvailable:/ { gb = int($2 / 1048576) - 3; print (gb < 8 ? 8 : gb) }' /proc/meminfo)
  printf '{"version":{"major":1,"minor":0},"local":[{"memory":[{"id":"0","slots":%s}]}]}\n' "$memory_gb" \
    >build/windows/memory-resources.json
  stage "the real-device programs share ${memory_gb} GB of memory"
  run_ctest "Windows tests under Wine" --test-dir build/windows --output-on-failure -j"$jobs" \
    --resource-spec-file "$root/build/windows/memory-resources.json"
fi

stage "done"
verdict
[ "$failed" -eq 0 ]
