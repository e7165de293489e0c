#!/usr/bin/env bash
# Builds the add-on and the test world, then runs the synthetic game with the add-on loaded in
# the fake host and prints what happened, the add-on's own log included.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"
mkdir -p build
if ! { cmake --preset windows && cmake --build build/windows -j"$(nproc)" --target quorvane qvn_fake_host qvn_fake_proxy qvn_game qvn_make_preset qvn_d3d12_game qvn_fake_ngx; } \
    >build/demo-build.log 2>&1; then
  tail -n 60 build/demo-build.log
  echo "build failed (full output in build/demo-build.log)"
  exit 1
fi

demo="$root/build/windows/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_game.exe} "$demo/"

tests/wine/wine-session.sh start build/windows >/dev/null
trap 'tests/wine/wine-session.sh stop build/windows >/dev/null' EXIT
echo "== synthetic D3D12 game: host loads quorvane.addon64, then init_device, swapchain, presents, teardown"
QVN_BUILD_DIR="$root/build/windows" tests/wine/wine-run.sh "$demo/qvn_game.exe"
echo
echo "== what the fake host recorded (registration, events, overlay, host-log lines)"
sed 's/^/  /' "$demo/ReShade64.dll.record.txt"
echo
echo "== quorvane.cfg the add-on created beside itself (first lines of $(wc -l <"$demo/quorvane.cfg"))"
head -n 12 "$demo/quorvane.cfg" | sed 's/^/  /'

winepath_of() { local p="$1"; echo "Z:${p//\//\\}"; }
echo
echo "== second launch with a per-game preset beside the add-on (3 passes, 75% neural work)"
mkdir -p "$demo/quorvane-presets"
QVN_BUILD_DIR="$root/build/windows" tests/wine/wine-run.sh build/windows/bin/qvn_make_preset.exe \
  "$(winepath_of "$demo/quorvane-presets/qvn_game.cfg")" 30 75
rm -f "$demo/quorvane.log"
QVN_BUILD_DIR="$root/build/windows" tests/wine/wine-run.sh "$demo/qvn_game.exe" host:ReShade64.dll host-load-addon \
  host-unload-addon print-log | grep -E "preset|^ *done" || true
echo "   quorvane.cfg now holds: $(grep -E '^(passes|layers|neural_work_percent)=' "$demo/quorvane.cfg" | tr '\n' ' ')"

echo
echo "== synthetic D3D12 game with a fake NGX provider (nvngx_dlss.dll): the add-on hooks its entries"
d3d="$root/build/windows/demo-d3d12"
rm -rf "$d3d"
mkdir -p "$d3d"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_d3d12_game.exe} build/windows/bin/ngx/full/nvngx_dlss.dll "$d3d/"
QVN_BUILD_DIR="$root/build/windows" tests/wine/wine-run.sh "$d3d/qvn_d3d12_game.exe" d3d12 ngx:nvngx_dlss.dll \
  host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_swapchain \
  create evaluate evaluate_c release >/dev/null || true
echo "-- the game's NGX calls and what each returned (result, thread last-error value):"
grep -E "^(create|evaluate|evaluate_c|release) " "$d3d/game.out.txt" | sed 's/^/  /' || true
echo "-- the add-on's log about the provider's entries:"
grep -E "CP158|CP106" "$d3d/quorvane.log" | sed 's/^/  /' || true
