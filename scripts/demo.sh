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
echo "== scene 5: the control surface in the host's menu. The fake host (ReShade64.dll) draws the add-on's"
echo "   overlay through its ImGui table and records every text, button and checkbox drawn. The user opens"
echo "   the Diagnostics page and switches \"Measure QVN Present CPU cost (this session)\" on; the game then"
echo "   presents ten frames over five seconds, and the overlay, drawn again, shows the timing summary."
ov="$root/build/windows/demo-overlay"
rm -rf "$ov"
mkdir -p "$ov"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_game.exe} "$ov/"
frames=()
for _ in 1 2 3 4 5 6 7 8 9 10; do
  frames+=(event:present event:reshade_present event:finish_present sleep:510)
done
run "$ov/qvn_game.exe" host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_command_queue \
  event:init_swapchain imgui-region:860x740 \
  imgui-click:Diagnostics##qvn_page_diagnostics "imgui-click:Measure QVN Present CPU cost (this session)" \
  draw-overlays "${frames[@]}" draw-overlays host-unload-addon >/dev/null \
  || { cat "$ov/game.out.txt"; fail "scene 5: the synthetic game failed"; }
rec="$ov/ReShade64.dll.record.txt"
echo "-- the first draw: the Diagnostics page is chosen and the timing switch turned on; the rows wait:"
show "$rec" "imgui (button label=Diagnostics##qvn_page_diagnostics clicked=1|checkbox label=##Measure QVN Present CPU cost \(this session\) value=1 clicked=1|text=ReShade Present: collecting)"
echo "-- the overlay drawn after the ten presents:"
show "$rec" "imgui text=ReShade (Present|FinishPresent): avg "
grep -Eq "^imgui text=ReShade Present: avg [0-9.]+ us \| p95 <= [0-9.]+ us \| p99 <= [0-9.]+ us \| max [0-9.]+ us \| samples 10 \| dropped 0$" "$rec" \
  || fail "scene 5: the overlay did not report the ten timed Presents"

echo
echo "== scene 6: the add-on's feature-18 engine on a real Direct3D 12 device, through the isolated"
echo "   compatibility runtime: a program that links the runtime binding and the pair engine loads the"
echo "   fake feature-18 runtime (nvngx_dlssnr.dll) and the fake bridge (quorvane-nvngx.dll) from its own"
echo "   folder, creates an owner A and three private passes (layers=4) on one parameter object, evaluates"
echo "   the owner once (the fake copies Color into Output on the GPU; the program reads Output back), and"
echo "   releases the private passes last first, then the owner."
if ! cmake --build build/windows -j"$(nproc)" --target qvn_feature18_probe qvn_fake_dlssnr qvn_fake_bridge_full \
    >>build/demo-build.log 2>&1; then
  tail -n 60 build/demo-build.log
  fail "scene 6: the build failed (full output in build/demo-build.log)"
fi
nr="$root/build/windows/demo-feature18"
rm -rf "$nr"
mkdir -p "$nr"
cp build/windows/bin/qvn_feature18_probe.exe build/windows/bin/ngx/dlssnr/nvngx_dlssnr.dll \
  build/windows/bin/ngx/bridge/full/quorvane-nvngx.dll "$nr/"
run "$nr/qvn_feature18_probe.exe" pair 1 4 >/dev/null \
  || { cat "$nr/probe.out.txt"; fail "scene 6: the feature-18 probe failed"; }
echo "-- the add-on's log: the runtime bound through the bridge, then the create summary and the pairing:"
show "$nr/probe.out.txt" "standalone direct DLSSNR initialized through isolated bridge"
show "$nr/probe.out.txt" "create #1 feature 18: A=0x00000001 Success.*MODE=FOUR_PASSES requested=4 created_private=3 effective=4"
show "$nr/probe.out.txt" "paired feature 18 A=.* private prefix=3"
echo "-- what the fake runtime received: each pass's contract and create-time tuning, then the evaluate"
echo "   and the releases (ids: A=1, private passes 2..4):"
show "$nr/nvngx_dlssnr.dll.record.txt" "^(init|populate|create|evaluate|release) "
echo "-- the program's own findings (the read-back proves the runtime wrote the game's Output):"
show "$nr/probe.out.txt" "^(pair|evaluate|release) "
grep -q "readback=0.250,0.500,0.750,1.000" "$nr/probe.out.txt" || fail "scene 6: Output does not hold Color"
[ "$(grep -c '^release .* result=0x00000001' "$nr/nvngx_dlssnr.dll.record.txt")" = 4 ] \
  || fail "scene 6: not every pass was released"

echo
echo "== scene 7: the pair chain on a real Direct3D 12 device through the fake feature-18 runtime. A test"
echo "   program that links the pair engine brings the isolated runtime up (the fake nvngx_dlssnr.dll and"
echo "   the fake bridge beside it), creates an owner A with three private passes, sets the pass amount to"
echo "   3.4 and evaluates A once on the game's command list: B, C and D run first, each on the previous"
echo "   pass's FP16 intermediate, then A last with its strength scaled to 40 %. The fake copies Color"
echo "   into Output on the GPU for every pass, so the game's Output reads back the game's Color only when"
echo "   the whole chain ran. Then the pair is released: private passes last first, then A."
if ! cmake --build build/windows -j"$(nproc)" --target qvn_integration_pair_chain >>build/demo-build.log 2>&1; then
  tail -n 60 build/demo-build.log
  fail "scene 7: the build failed (full output in build/demo-build.log)"
fi
chain="$root/build/windows/tests/pair-chain-bin"
rm -f "$chain"/*.record.txt
run "$chain/qvn_integration_pair_chain.exe" --gtest_filter='*tenths_34' >"$chain/chain.out.txt" 2>&1 \
  || { cat "$chain/chain.out.txt"; fail "scene 7: the chain test failed"; }
echo "-- the add-on's log: the chain's success line and one line per private pass:"
show "$chain/chain.out.txt" "add-on log: evaluate #[0-9]+ (A=.*multi-pass success|pass [0-9] handle=)"
echo "-- what the fake runtime received, in order (intensity 0.25, 0.5, 0.75 for B, C, D; A last at 1.0 x 0.4):"
show "$chain/chain.out.txt" "fake runtime: evaluate "
show "$chain/chain.out.txt" "add-on log: .*fractional pass active: amount=3.4"
echo "-- the read-back of the game's Output (the game's Color is 0.25,0.5,0.75,1.0):"
show "$chain/chain.out.txt" "^pass amount 3.4: 4 evaluations, Output read back = 0.250,0.500,0.750,1.000"
echo "-- the releases the fake received (private passes last first, then A):"
show "$chain/chain.out.txt" "fake runtime: release "
