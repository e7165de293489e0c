#!/usr/bin/env bash
# Builds the add-on and the test world, then plays four scenes under Wine and prints what
# happened, the add-on's own log included. A scene that fails ends the demo with an error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"

fail() {
  echo "demo failed: $*" >&2
  exit 1
}

mkdir -p build
echo "== building the add-on and the test world (log: build/demo-build.log)"
if ! { cmake --preset windows && cmake --build build/windows -j"$(nproc)" --target quorvane qvn_fake_host qvn_fake_proxy qvn_game qvn_make_preset qvn_d3d12_game qvn_fake_ngx; } \
    >build/demo-build.log 2>&1; then
  tail -n 60 build/demo-build.log
  fail "the build failed (full output in build/demo-build.log)"
fi

tests/wine/wine-session.sh start build/windows >/dev/null
trap 'tests/wine/wine-session.sh stop build/windows >/dev/null' EXIT

run() { QVN_BUILD_DIR="$root/build/windows" tests/wine/wine-run.sh "$@"; }
winepath_of() { local p="$1"; echo "Z:${p//\//\\}"; }
# show <file> <pattern>: prints the lines of <file> that match; finding none fails the scene.
show() {
  local lines
  lines=$(grep -E "$2" "$1") || fail "no line matching '$2' in $1"
  echo "$lines" | sed 's/^/  /'
}

demo="$root/build/windows/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_game.exe} "$demo/"

echo
echo "== scene 1: a synthetic game without any graphics device. The fake host (ReShade64.dll) loads"
echo "   quorvane.addon64 and raises the host events of a Direct3D 12 game (device, queue, swapchain,"
echo "   four frames, teardown) with its own stand-in objects; no Direct3D object exists behind them."
run "$demo/qvn_game.exe" host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_command_queue \
  event:init_swapchain \
  event:present event:reshade_present event:finish_present event:present event:reshade_present event:finish_present \
  event:present event:reshade_present event:finish_present event:present event:reshade_present event:finish_present \
  draw-overlays event:destroy_swapchain event:destroy_command_queue event:destroy_device neural-count \
  host-unload-addon print-log || fail "scene 1: the synthetic game failed"
echo
echo "-- what the fake host recorded (registration, events, overlay, host-log lines)"
sed 's/^/  /' "$demo/ReShade64.dll.record.txt"
echo
echo "-- quorvane.cfg the add-on created beside itself (first lines of $(wc -l <"$demo/quorvane.cfg"))"
head -n 12 "$demo/quorvane.cfg" | sed 's/^/  /'

echo
echo "== scene 2: the same synthetic game launched again, with a per-game preset beside the add-on"
echo "   (3 passes, 75% neural work); the add-on applies it at start-up and saves it to quorvane.cfg."
mkdir -p "$demo/quorvane-presets"
run build/windows/bin/qvn_make_preset.exe "$(winepath_of "$demo/quorvane-presets/qvn_game.cfg")" 30 75 \
  || fail "scene 2: writing the preset failed"
rm -f "$demo/quorvane.log"
run "$demo/qvn_game.exe" host:ReShade64.dll host-load-addon host-unload-addon print-log >"$demo/second-launch.txt" \
  || { cat "$demo/second-launch.txt"; fail "scene 2: the synthetic game failed"; }
show "$demo/second-launch.txt" "preset"
echo "  quorvane.cfg now holds: $(grep -E '^(passes|layers|neural_work_percent)=' "$demo/quorvane.cfg" | tr '\n' ' ')"

echo
echo "== scene 3: a synthetic game on a real Direct3D 12 device (Wine's d3d12 on the CPU Vulkan driver)"
echo "   with a fake NGX provider (nvngx_dlss.dll). The add-on hooks the provider's Direct3D 12 entries;"
echo "   every call reaches the provider. The game creates a super-resolution feature (1) and a Frame"
echo "   Generation feature (11), evaluates them over a few frames and releases them: the add-on records"
echo "   both features and reports the cadence of the native evaluates once five seconds have passed."
d3d="$root/build/windows/demo-d3d12"
rm -rf "$d3d"
mkdir -p "$d3d"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_d3d12_game.exe} build/windows/bin/ngx/full/nvngx_dlss.dll "$d3d/"
run "$d3d/qvn_d3d12_game.exe" d3d12 ngx:nvngx_dlss.dll \
  host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_swapchain \
  "wait-log:CP158 native-NGX entry hooks committed" \
  create:1 create:11 event:finish_present \
  evaluate:0 evaluate:1 event:finish_present evaluate:0 evaluate:1 event:finish_present \
  evaluate_c:0 evaluate:1 event:finish_present sleep:5100 event:finish_present \
  release:0 release:1 >/dev/null \
  || { cat "$d3d/game.out.txt"; fail "scene 3: the Direct3D 12 game failed"; }
echo "-- the Direct3D 12 device, queue and command list the game created:"
show "$d3d/game.out.txt" "^d3d12 "
echo "-- the game's NGX calls and what each returned (result, thread last-error value):"
show "$d3d/game.out.txt" "^(create|evaluate|evaluate_c|release) "
echo "-- the add-on's log about the provider's entries:"
show "$d3d/quorvane.log" "CP158|CP106"
echo "-- the add-on's log about the game's features and the native cadence:"
show "$d3d/quorvane.log" "QVN_NGX|standalone native DLSS create|Frame Generation feature 11|Native cadence"
grep -q "standalone native DLSS create #1: .* tracked=yes feature=1 " "$d3d/quorvane.log" \
  || fail "scene 3: the super-resolution feature was not recorded"
grep -q "native Frame Generation feature 11 observed #1;.*registration=ready" "$d3d/quorvane.log" \
  || fail "scene 3: the Frame Generation feature was not registered"
grep -q "Native cadence observations: .*SR(captured/neuralAttempts/neuralSuccesses)=3/" "$d3d/quorvane.log" \
  || fail "scene 3: no cadence report"

echo
echo "== scene 4: the synthetic game with early_load_policy=1 (Always) in quorvane.cfg. When the add-on"
echo "   arms, it asks the host to load it early next time: it adds LoadFromDllMain to ReShade.ini."
early="$root/build/windows/demo-early-load"
rm -rf "$early"
mkdir -p "$early"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_game.exe} "$early/"
run "$early/qvn_game.exe" 'write-file:quorvane.cfg:config_schema=13\nearly_load_policy=1\n' \
  host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_swapchain host-unload-addon >/dev/null \
  || { cat "$early/game.out.txt"; fail "scene 4: the synthetic game failed"; }
show "$early/quorvane.log" "QVN_EARLY_LOAD"
echo "-- ReShade.ini the add-on wrote beside itself:"
show "$early/ReShade.ini" "."

echo
echo "== scene 5: the colour codec object on the real Direct3D 12 device under Wine (vkd3d on the CPU"
echo "   Vulkan driver). First with Wine's own compiler, which cannot build compute programs: the codec"
echo "   fails open at the compilation of its programs, once per process. Then with the testbed's"
echo "   hand-assembled compute copy program handed in place of the compiled programs: the codec creates"
echo "   its pipelines, heap and resources, and its encode pipeline is dispatched and read back. The"
echo "   dispatch writes nothing here: vkd3d 1.6 (inside Wine 8) registers shader-visible heaps for"
echo "   descriptor-table lookups only on a Vulkan device with VK_EXT_descriptor_indexing, which the CPU"
echo "   driver (llvmpipe, Mesa 22.3) lacks, so it drops every table; the smallest table dispatch"
echo "   (qvn_unit_descriptor_table_probe) fails the same way in every variation."
if ! cmake --build build/windows -j"$(nproc)" --target qvn_codec_demo >>build/demo-build.log 2>&1; then
  tail -n 40 build/demo-build.log
  fail "scene 5: the codec demo program did not build"
fi
codec="$root/build/windows/demo-codec"
rm -rf "$codec"
mkdir -p "$codec"
VKD3D_DEBUG=err run build/windows/tests/gpu-bin/qvn_codec_demo.exe >"$codec/out.txt" 2>"$codec/vkd3d.txt" \
  || { cat "$codec/out.txt"; fail "scene 5: the codec demo program failed"; }
echo "-- with Wine's compiler: the stage, its result and the one compilation of the process"
show "$codec/out.txt" "^wine compiler: "
grep -q "status=compile proxy-encode program failed (0x8" "$codec/out.txt" || fail "scene 5: no compilation failure"
grep -q "same status=yes compile attempts=1" "$codec/out.txt" || fail "scene 5: the codec compiled more than once"
echo "-- with the hand-assembled copy program: the ready codec, its pipelines and the dispatch's read-back"
show "$codec/out.txt" "^(device|copy program): "
grep -q "encode pipeline=created decode pipeline=created heap descriptors=10" "$codec/out.txt" \
  || fail "scene 5: the pipelines were not created from the copy program"
grep -q "read-back of Color: [0-9]* of 851 texels" "$codec/out.txt" || fail "scene 5: no read-back of the dispatch"
show "$codec/out.txt" "^vulkan: "
echo "-- what vkd3d said about the dispatch's bindings:"
grep -E "descriptor" "$codec/vkd3d.txt" | sed 's/^/  /' || echo "  (nothing)"
