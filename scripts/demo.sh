#!/usr/bin/env bash
# Builds the add-on and the test world, then plays its scenes under Wine and prints what
# happened, the add-on's own log included. Each scene checks what it claims; every scene is
# played, the last line says how many passed, and a scene that failed ends the demo with an error.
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

# build_for <scene> <target>...: builds what a scene needs; a failed build fails the scene.
build_for() {
  local scene="$1"
  shift
  if ! cmake --build build/windows -j"$(nproc)" --target "$@" >>build/demo-build.log 2>&1; then
    tail -n 60 build/demo-build.log
    fail "scene $scene: the build failed (full output in build/demo-build.log)"
  fi
}
# mark_field <marks line> <key>: one field of a marks or render-marks line of the game's output;
# marks_found <marks line>: its row 0 and squares as the demo prints them.
mark_field() { sed -E "s/.* $2=([^ ]+).*/\1/" <<<"$1"; }
marks_found() { echo "row0=$(mark_field "$1" row0) squares=$(mark_field "$1" squares)"; }
# chain_world <folder> <enabled> [config line]...: a fresh folder with the Direct3D 12 game, the fake
# host, the fake NGX provider, the fake feature-18 runtime and its bridge, the add-on's testing
# build and the configuration of the 3.4-pass chain (passes B, C, D at 0.25, 0.5, 0.75, the owner A
# at 1.0 x 0.4), the pipeline on (1) or off (0), with the extra lines given.
chain_world() {
  local dir="$1" enabled="$2" line k
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp build/windows/bin/{ReShade64.dll,qvn_d3d12_game.exe} build/windows/bin/ngx/full/nvngx_dlss.dll \
    build/windows/bin/ngx/dlssnr/nvngx_dlssnr.dll build/windows/bin/ngx/bridge/full/quorvane-nvngx.dll "$dir/"
  cp build/windows/bin/quorvane_seams.addon64 "$dir/quorvane.addon64"
  {
    printf 'config_schema=13\r\nhook_mode=1\r\nenabled=%s\r\n' "$enabled"
    for line in "$@"; do printf '%s\r\n' "$line"; done
    printf 'passes=3.4\r\nlayers=4\r\n'
    for k in 1 2 3 4; do
      printf 'layer_%s_intensity=%s\r\nlayer_%s_override_intensity=1\r\n' "$k" "$(awk -v k="$k" 'BEGIN { print k / 4 }')" "$k"
    done
  } >"$dir/quorvane.cfg"
}

demo="$root/build/windows/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_game.exe} "$demo/"

scene_1() {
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
}

scene_2() {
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
  grep -q "preset loaded and applied live from .*qvn_game.cfg" "$demo/second-launch.txt" \
    || fail "scene 2: the add-on did not apply the preset"
  local held
  held=$(grep -E '^(passes|layers|neural_work_percent)=' "$demo/quorvane.cfg" | tr -d '\r' | tr '\n' ' ')
  echo "  quorvane.cfg now holds: $held"
  # The defaults are 1 pass and 100 %: only the applied preset gives these values.
  [ "$held" = "passes=3.0 layers=3 neural_work_percent=75 " ] \
    || fail "scene 2: quorvane.cfg does not hold the preset's 3 passes and 75% neural work"
}

scene_3() {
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
  [ "$(grep -cE '^(create|evaluate|evaluate_c|release) result=0x00000001 ' "$d3d/game.out.txt")" = 10 ] \
    || fail "scene 3: not every one of the game's ten NGX calls returned success"
  echo "-- the add-on's log about the provider's entries:"
  show "$d3d/quorvane.log" "CP158|CP106"
  grep -q "CP158 native-NGX owner\[0\] PASS path=.*nvngx_dlss.dll .*Create=.* Evaluate=.* EvaluateC=.* Release=" \
    "$d3d/quorvane.log" || fail "scene 3: the provider's Direct3D 12 entries were not hooked"
  echo "-- what the provider received: each call, the module it came from (the add-on's hooks), its result:"
  local calls="$d3d/provider-calls.txt"
  awk '/^(create|evaluate|evaluate_c|release) / {
         line = $1 " " $2 " " $3
         for (i = 4; i <= NF; i++) if ($i ~ /^(feature|handle|result)=/) line = line " " $i
         print line }' "$d3d/nvngx_dlss.dll.record.txt" >"$calls"
  show "$calls" "."
  local entry want
  for entry in create:2 evaluate:5 evaluate_c:1 release:2; do
    want=${entry#*:}
    [ "$(grep -cE "^${entry%:*} n=[0-9]+ caller=quorvane.addon64 .*result=0x00000001" "$calls")" = "$want" ] \
      || fail "scene 3: the provider did not receive the game's ${want} ${entry%:*} call(s) through the add-on"
  done
  echo "-- the add-on's log about the game's features and the native cadence:"
  show "$d3d/quorvane.log" "QVN_NGX|standalone native DLSS create|Frame Generation feature 11|Native cadence"
  grep -q "standalone native DLSS create #1: .* tracked=yes feature=1 " "$d3d/quorvane.log" \
    || fail "scene 3: the super-resolution feature was not recorded"
  grep -q "native Frame Generation feature 11 observed #1;.*registration=ready" "$d3d/quorvane.log" \
    || fail "scene 3: the Frame Generation feature was not registered"
  grep -q "Native cadence observations: .*SR(captured/neuralAttempts/neuralSuccesses)=3/" "$d3d/quorvane.log" \
    || fail "scene 3: no cadence report"
}

scene_4() {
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
  grep -q "QVN_EARLY_LOAD: Always policy selected early load" "$early/quorvane.log" \
    || fail "scene 4: the Always policy did not select early load"
  echo "-- ReShade.ini the add-on wrote beside itself:"
  show "$early/ReShade.ini" "."
  # The folder had no ReShade.ini: the add-on wrote the section and its entry naming itself.
  grep -qE $'^\\[ADDON\\]\r?$' "$early/ReShade.ini" && grep -qE $'^LoadFromDllMain=quorvane.addon64\r?$' "$early/ReShade.ini" \
    || fail "scene 4: ReShade.ini has no LoadFromDllMain entry naming quorvane.addon64 under [ADDON]"
}

scene_5() {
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
}

scene_6() {
  echo
  echo "== scene 6: the add-on's quiescence proofs on a real Direct3D 12 device (Wine's d3d12 on the CPU"
  echo "   Vulkan driver), driven by a small program that links the add-on's code the way its teardown"
  echo "   and Frame Generation drain will drive it (nothing in the add-on starts a teardown yet). Owned"
  echo "   work is submitted on a direct and a compute queue; the drain waits for a boundary fence on both"
  echo "   queues; after the lists' proven Resets the teardown finds the tracking quiescent, signals"
  echo "   boundary fences, sees every tracked queue pass them, audits and finishes. Last, a queue held"
  echo "   behind a fence nobody signals: the drain waits its full 5,000 ms and blocks until restart."
  cmake --build build/windows -j"$(nproc)" --target qvn_quiescence_demo >>build/demo-build.log 2>&1 \
    || fail "scene 6: building the quiescence program failed (build/demo-build.log)"
  quiet="$root/build/windows/demo-quiescence.txt"
  run build/windows/tests/submission-bin/qvn_quiescence_demo.exe >"$quiet" \
    || { cat "$quiet"; fail "scene 6: the quiescence program failed"; }
  show "$quiet" "^d3d12 "
  echo "-- owned work on two queues, then the Frame Generation drain of the live graph:"
  show "$quiet" "^step 1|drain complete"
  echo "-- the teardown once the lists were Reset: quiescence after every tracked queue passed its boundary:"
  show "$quiet" "^step 2|cleanup audit"
  echo "-- a queue whose fence is never signalled:"
  show "$quiet" "^step 3|drain blocked"
  grep -q "submitted_lists=2 queues=2; queue references released" "$quiet" || fail "scene 6: the drain proved no boundary"
  grep -q "every tracked queue passed its boundary .* quiescence reached" "$quiet" || fail "scene 6: no quiescence"
  grep -q "Reno-style cleanup audit: clean=yes" "$quiet" || fail "scene 6: the audit was not clean"
  grep -q "drain blocked: D3D12 queues did not reach a stable boundary fence within 5000 ms" "$quiet" \
    || fail "scene 6: the held queue did not block the drain"
}

scene_7() {
  echo
  echo "== scene 7: a synthetic game in its own game folder, with hook mode FULL. A game-folder DLL"
  echo "   (qvn_loader_client.dll) calls LoadLibrary and GetProcAddress through its import table; a copy"
  echo "   of it outside the game folder does the same. Arming patches the loader imports of the"
  echo "   game-folder modules only; every call still returns what it returns without the add-on. The"
  echo "   game then creates Direct3D 11 devices with Wine's d3d11.dll: the one created after arming is"
  echo "   registered canonically through the creation observers, the one created before is not."
  cmake --build build/windows -j"$(nproc)" --target qvn_loader_game qvn_loader_client >>build/demo-build.log 2>&1 \
    || fail "scene 7: building the loader game failed"
  loader="$root/build/windows/demo-loader"
  rm -rf "$loader"
  mkdir -p "$loader/game" "$loader/outside"
  cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_loader_game.exe,qvn_loader_client.dll} "$loader/game/"
  cp build/windows/bin/qvn_loader_client.dll "$loader/outside/"
  run "$loader/game/qvn_loader_game.exe" 'write-file:quorvane.cfg:config_schema=13\nhook_mode=1\n' \
    client:qvn_loader_client.dll 'client:..\outside\qvn_loader_client.dll' d3d11-load d3d11-device \
    host:ReShade64.dll host-load-addon event:init_device:0xB000 "wait-log:standalone provider ownership acquired" \
    client:qvn_loader_client.dll slots call:LoadLibraryA:shlwapi.dll call:LoadLibraryA:qvn_no_such_module.dll \
    call:GetProcAddress:kernel32.dll!QvnNoSuchExport 'client:..\outside\qvn_loader_client.dll' slots \
    d3d11-device >/dev/null \
    || { cat "$loader/game/game.out.txt"; fail "scene 7: the loader game failed"; }
  echo "-- the game's import slots (game folder first, then outside) and its loader calls:"
  show "$loader/game/game.out.txt" "^(client|slot|LoadLibraryA|GetProcAddress) "
  # The game-folder copy's five loader slots are patched, the outside copy's five are not.
  local slots out="$loader/game/game.out.lf.txt"
  tr -d '\r' <"$loader/game/game.out.txt" >"$out"
  slots=$(awk '/^client / { outside = ($2 ~ /outside/) } /^slot / { print (outside ? "outside " : "game ") $3 }' \
    "$out" | sort | uniq -c | tr -s ' ' | tr '\n' ';')
  [ "$slots" = " 5 game patched=1; 5 outside patched=0;" ] \
    || fail "scene 7: the import slots are not patched in the game folder only ($slots)"
  # What each loader call returns without the add-on: shlwapi loads, the missing module and export
  # fail with ERROR_MOD_NOT_FOUND (126) and ERROR_PROC_NOT_FOUND (127), the last-error value stays.
  for want in "LoadLibraryA shlwapi.dll result=nonnull lasterror=1234" \
              "LoadLibraryA qvn_no_such_module.dll result=null lasterror=126" \
              "GetProcAddress kernel32.dll!QvnNoSuchExport result=null lasterror=127"; do
    grep -qx "$want" "$out" || fail "scene 7: a loader call changed its result: no '$want'"
  done
  echo "-- the add-on's log about import patching:"
  show "$loader/game/quorvane.log" "standalone provider patched|post-load discovery coordination"
  grep -q "patched 5 named loader/resolver import(s) in qvn_loader_client.dll" "$loader/game/quorvane.log" \
    || fail "scene 7: no patch line for the game-folder DLL"
  echo "-- the Direct3D 11 devices the game created (before and after arming) and the add-on's registry lines:"
  show "$loader/game/game.out.txt" "^d3d11-device "
  show "$loader/game/quorvane.log" "creation observers installed|QVN_CANON: D3D11 device"
  after=$(grep "^d3d11-device " "$loader/game/game.out.txt" | tail -n 1 | sed 's/.*device=\([0-9a-fA-F]*\).*/\1/')
  before=$(grep "^d3d11-device " "$loader/game/game.out.txt" | head -n 1 | sed 's/.*device=\([0-9a-fA-F]*\).*/\1/')
  grep -q "QVN_CANON: D3D11 device wrapper=$after raw=$after -> device #" "$loader/game/quorvane.log" \
    || fail "scene 7: the device created after arming was not canonicalised"
  if grep -q "raw=$before -> device #" "$loader/game/quorvane.log"; then
    fail "scene 7: the device created before arming was canonicalised"
  fi
}

scene_8() {
  echo
  echo "== scene 8: the command-list state guard on a real vkd3d command list. A test program guards"
  echo "   vkd3d's list implementation (detours on its code), begins a recording epoch at the Reset the"
  echo "   Reset proof saw, sets the game's bindings, captures them, records owned work over them and"
  echo "   restores. The bindings as the guard saw them reach vkd3d, before the capture and after the"
  echo "   restore, must be the same."
  cmake --build build/windows -j"$(nproc)" --target qvn_integration_state_guard_d3d12 >>build/demo-build.log 2>&1 \
    || fail "scene 8: building the state-guard program failed (build/demo-build.log)"
  guard="$root/build/windows/demo-state-guard"
  rm -rf "$guard"
  mkdir -p "$guard"
  run build/windows/tests/state-guard-bin/qvn_integration_state_guard_d3d12.exe \
    --gtest_filter='*GraphicsAndComputeBindingsComeBack*' >"$guard/out.txt" 2>&1 \
    || { cat "$guard/out.txt"; fail "scene 8: the state-guard program failed"; }
  echo "-- the game's bindings on a direct and a compute list, before the capture and after the restore:"
  show "$guard/out.txt" "^vkd3d (direct|compute) list bindings (before|after)"
  show "$guard/out.txt" "^vkd3d .* after capture, owned work and restore"
  for type in direct compute; do
    grep -q "^vkd3d $type list after capture, owned work and restore: every binding is the game's again" "$guard/out.txt" \
      || fail "scene 8: the $type list's bindings were not restored"
  done
}

scene_9() {
  echo
  echo "== scene 9: the add-on's feature-18 engine on a real Direct3D 12 device, through the isolated"
  echo "   compatibility runtime: a program that links the runtime binding and the pair engine loads the"
  echo "   fake feature-18 runtime (nvngx_dlssnr.dll) and the fake bridge (quorvane-nvngx.dll) from its own"
  echo "   folder, creates an owner A and three private passes (layers=4) on one parameter object, evaluates"
  echo "   the owner once (the fake writes Color into Output on the GPU, its mark in the first pixel; the"
  echo "   program reads Output's centre back), and releases the private passes last first, then the owner."
  build_for 9 qvn_feature18_probe qvn_fake_dlssnr qvn_fake_bridge_full
  nr="$root/build/windows/demo-feature18"
  rm -rf "$nr"
  mkdir -p "$nr"
  cp build/windows/bin/qvn_feature18_probe.exe build/windows/bin/ngx/dlssnr/nvngx_dlssnr.dll \
    build/windows/bin/ngx/bridge/full/quorvane-nvngx.dll "$nr/"
  run "$nr/qvn_feature18_probe.exe" pair 1 4 >/dev/null \
    || { cat "$nr/probe.out.txt"; fail "scene 9: the feature-18 probe failed"; }
  echo "-- the add-on's log: the runtime bound through the bridge, then the create summary and the pairing:"
  show "$nr/probe.out.txt" "standalone direct DLSSNR initialized through isolated bridge"
  show "$nr/probe.out.txt" "create #1 feature 18: A=0x00000001 Success.*MODE=FOUR_PASSES requested=4 created_private=3 effective=4"
  show "$nr/probe.out.txt" "paired feature 18 A=.* private prefix=3"
  echo "-- what the fake runtime received: each pass's contract and create-time tuning, then the evaluate"
  echo "   and the releases (ids: A=1, private passes 2..4):"
  show "$nr/nvngx_dlssnr.dll.record.txt" "^(init|populate|create|evaluate|release) "
  echo "-- the program's own findings (the read-back proves the runtime wrote the game's Output):"
  show "$nr/probe.out.txt" "^(pair|evaluate|release) "
  grep -q "readback=0.250,0.500,0.750,1.000" "$nr/probe.out.txt" || fail "scene 9: Output does not hold Color"
  [ "$(grep -c '^release .* result=0x00000001' "$nr/nvngx_dlssnr.dll.record.txt")" = 4 ] \
    || fail "scene 9: not every pass was released"
}

scene_10() {
  echo
  echo "== scene 10: the colour codec's programs. The module carries them as HLSL; the same sources,"
  echo "   compiled by glslang to SPIR-V, run here on the CPU Vulkan driver (lavapipe): each encoding's"
  echo "   encode against the C++ reference, and the decode of an unchanged neural result giving the"
  echo "   game colour back. Then the codec's two 172-byte root signatures on the real Direct3D 12"
  echo "   device under Wine (vkd3d): read back by the runtime's deserialiser and created."
  if ! { cmake --preset native && cmake --build build/native -j"$(nproc)" --target qvn_codec_roundtrip_demo \
         && cmake --build build/windows -j"$(nproc)" --target qvn_codec_root_signature_probe; } \
      >build/demo-codec-build.log 2>&1; then
    tail -n 40 build/demo-codec-build.log
    fail "scene 10: the build failed (full output in build/demo-codec-build.log)"
  fi
  codec="$root/build/demo-codec"
  rm -rf "$codec"
  mkdir -p "$codec"
  lvp_icd=/usr/share/vulkan/icd.d/lvp_icd.json
  [ -f "$lvp_icd" ] || lvp_icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
  VK_ICD_FILENAMES=$lvp_icd VK_DRIVER_FILES=$lvp_icd build/native/tests/gpu/qvn_codec_roundtrip_demo >"$codec/roundtrip.txt" 2>&1 \
    || { cat "$codec/roundtrip.txt"; fail "scene 10: the codec programs did not match on lavapipe"; }
  echo "-- the programs on lavapipe:"
  show "$codec/roundtrip.txt" "^device: llvmpipe"
  show "$codec/roundtrip.txt" "encode vs reference: .* ok$"
  [ "$(grep -c ' ok$' "$codec/roundtrip.txt")" -eq 6 ] || fail "scene 10: not every encoding round-tripped"
  run "$root/build/windows/tests/gpu-bin/qvn_codec_root_signature_probe.exe" >"$codec/root_signatures.txt" 2>&1 \
    || { cat "$codec/root_signatures.txt"; fail "scene 10: the real device refused a codec root signature"; }
  echo "-- the root signatures on the Direct3D 12 device under Wine:"
  show "$codec/root_signatures.txt" "^root signature codec: 172 bytes, deserialiser 0x00000000 \(3 parameters, 17 root constants\), CreateRootSignature 0x00000000"
  show "$codec/root_signatures.txt" "^root signature Clean Velm: 172 bytes, deserialiser 0x00000000 \(3 parameters, 23 root constants\), CreateRootSignature 0x00000000"
}

scene_11() {
  echo
  echo "== scene 11: the colour codec object on the real Direct3D 12 device under Wine (vkd3d on the CPU"
  echo "   Vulkan driver). First with Wine's own compiler, which cannot build compute programs: the codec"
  echo "   fails open at the compilation of its programs, once per process. Then with the testbed's"
  echo "   hand-assembled compute copy program handed in place of the compiled programs: the codec creates"
  echo "   its pipelines, heap and resources, its encode pipeline is dispatched through its descriptor"
  echo "   table, and the read-back shows every texel of the game colour copied. (vkd3d 1.6 inside Wine 8"
  echo "   binds descriptor tables only on a Vulkan device with VK_EXT_descriptor_indexing: the CPU driver"
  echo "   of Mesa 25, from Debian's bookworm-backports, has it; bookworm's own Mesa 22.3 does not.)"
  echo "   Last, on a game command list of its own with an 8-bit game input of 24x16: the codec records the"
  echo "   encode of the 12x8 active subrect at the odd offset (7, 5) (Color read back holds those texels),"
  echo "   decodes a known colour, records the substitution of the input around a stand-in genuine call"
  echo "   that copies the input out (it sees the decoded colour in the subrect and the game's bytes"
  echo "   elsewhere), and the restore after it (the input read back is the game's, bit for bit)."
  if ! cmake --build build/windows -j"$(nproc)" --target qvn_codec_demo >>build/demo-build.log 2>&1; then
    tail -n 40 build/demo-build.log
    fail "scene 11: the codec demo program did not build"
  fi
  codec="$root/build/windows/demo-codec"
  rm -rf "$codec"
  mkdir -p "$codec"
  VKD3D_DEBUG=err run build/windows/tests/gpu-bin/qvn_codec_demo.exe >"$codec/out.txt" 2>"$codec/vkd3d.txt" \
    || { cat "$codec/out.txt"; fail "scene 11: the codec demo program failed"; }
  echo "-- with Wine's compiler: the stage, its result and the one compilation of the process"
  show "$codec/out.txt" "^wine compiler: "
  grep -q "status=compile proxy-encode program failed (0x8" "$codec/out.txt" || fail "scene 11: no compilation failure"
  grep -q "same status=yes compile attempts=1" "$codec/out.txt" || fail "scene 11: the codec compiled more than once"
  echo "-- with the hand-assembled copy program: the ready codec, its pipelines and the dispatch's read-back"
  show "$codec/out.txt" "^(device|copy program): "
  grep -q "encode pipeline=created decode pipeline=created heap descriptors=10" "$codec/out.txt" \
    || fail "scene 11: the pipelines were not created from the copy program"
  grep -q "read-back of Color: 851 of 851 texels equal the game colour" "$codec/out.txt" \
    || fail "scene 11: the dispatch did not copy the game colour"
  show "$codec/out.txt" "^vulkan: "
  echo "-- what vkd3d said about the dispatch's bindings:"
  grep -E "descriptor" "$codec/vkd3d.txt" | sed 's/^/  /' || echo "  (nothing)"
  echo "-- on the game's command list: the encode, the substitution around the genuine call and the restore"
  show "$codec/out.txt" "^(game list|encode read-back|substitution read-back|restore read-back): "
  grep -q "^encode read-back: 96 of 96 texels of the subrect in Color" "$codec/out.txt" \
    || fail "scene 11: Color does not hold the game's active subrect"
  grep -q "^substitution read-back: the genuine call saw the decoded colour in 96 of 96 texels .* outside the subrect in 288 of 288" \
    "$codec/out.txt" || fail "scene 11: the genuine call did not see the decoded colour in the subrect only"
  grep -q "^restore read-back: the game's input equals its original bytes in 384 of 384 texels (bit for bit)" "$codec/out.txt" \
    || fail "scene 11: the game's input did not get its own bytes back"
}

scene_12() {
  echo
  echo "== scene 12: the pair chain on a real Direct3D 12 device through the fake feature-18 runtime. A test"
  echo "   program that links the pair engine brings the isolated runtime up (the fake nvngx_dlssnr.dll and"
  echo "   the fake bridge beside it), creates an owner A with three private passes B, C, D, sets the pass"
  echo "   amount to 3.4 and evaluates A once on the game's command list. Every evaluate of the fake writes"
  echo "   its input into its output with row 0 moved one pixel right and its own mark (handle id, evaluate"
  echo "   number) in the first pixel, so row 0 of the game's Output, read back, names the passes that built"
  echo "   it, newest first. It reads A, D, C, B, then the game's Color, only when B ran on the game's Color,"
  echo "   C on B's FP16 intermediate, D on C's and A last on D's. A's strength is scaled to 40 %. Then the"
  echo "   pair is released: private passes last first, then A."
  build_for 12 qvn_integration_pair_chain
  chain="$root/build/windows/tests/pair-chain-bin"
  rm -f "$chain"/*.record.txt
  run "$chain/qvn_integration_pair_chain.exe" --gtest_filter='*tenths_34' >"$chain/chain.out.txt" 2>&1 \
    || { cat "$chain/chain.out.txt"; fail "scene 12: the chain test failed"; }
  echo "-- the add-on's log: the chain's success line and one line per private pass:"
  show "$chain/chain.out.txt" "add-on log: evaluate #[0-9]+ (A=.*multi-pass success|pass [0-9] handle=)"
  grep -q "multi-pass success: requested=3.4 topology=4 .* effective=4 fractionalFinal=40% " "$chain/chain.out.txt" \
    || fail "scene 12: no four-pass success with a 40 % final pass"
  show "$chain/chain.out.txt" "add-on log: .*fractional pass active: amount=3.4"
  echo "-- what the fake runtime received, in order (ids: A=1, B, C, D = 2, 3, 4; intensity 0.25, 0.5, 0.75"
  echo "   for B, C, D and 1.0 x 0.4 for A; each read DLSSNR.Color and wrote DLSSNR.Output, with its mark):"
  show "$chain/chain.out.txt" "fake runtime: evaluate "
  local evals expected releases out="$chain/chain.out.lf.txt"
  tr -d '\r' <"$chain/chain.out.txt" >"$out"
  evals=$(grep "fake runtime: evaluate " "$out" |
    sed -E 's/.* id=([0-9]+) .* copy=DLSSNR\.Color->DLSSNR\.Output mark=([0-9]+,[0-9]+) .* intensity=([0-9.]+)$/\1 \2 \3/')
  [ "$(awk '{ printf "%s:%s ", $1, $3 }' <<<"$evals")" = "2:0.250 3:0.500 4:0.750 1:0.400 " ] \
    || fail "scene 12: the fake did not receive B, C, D and then A with their strengths"
  echo "-- row 0 of the game's Output read back (the game's Color is 0.25,0.5,0.75,1), and its centre:"
  show "$chain/chain.out.txt" "^Output row 0"
  show "$chain/chain.out.txt" "^pass amount 3.4: "
  # The marks the fake recorded, newest first, then the game's Color: what row 0 must read.
  expected="Output row 0, newest first: $(awk '{ m[NR] = $2 } END { for (i = NR; i >= 1; i--) printf "%s,0,1 | ", m[i]
    printf "then 0.25,0.5,0.75,1" }' <<<"$evals")"
  grep -qxF "$expected" "$out" \
    || fail "scene 12: row 0 of Output does not show every pass on the previous pass's output (want '$expected')"
  grep -q "^pass amount 3.4: 4 evaluations, Output read back = 0.250,0.500,0.750,1.000" "$chain/chain.out.txt" \
    || fail "scene 12: the rest of Output does not hold the game's Color"
  echo "-- the releases the fake received (private passes last first, then A):"
  show "$chain/chain.out.txt" "fake runtime: release "
  releases=$(grep "fake runtime: release " "$out" | sed -E 's/.* id=([0-9]+) .* result=(0x[0-9A-F]+) .*/\1:\2/' | tr '\n' ' ')
  [ "$releases" = "4:0x00000001 3:0x00000001 2:0x00000001 1:0x00000001 " ] \
    || fail "scene 12: the pair was not released D, C, B, then A ($releases)"
}

scene_13() {
  echo
  echo "== scene 13: a native super-resolution evaluate with real textures on the real Direct3D 12 device"
  echo "   (Wine's d3d12 on the CPU Vulkan driver). The game creates its DLSS feature before the add-on"
  echo "   hooks the provider, then evaluates it with its colour, output, depth, motion-vector, exposure"
  echo "   and bias-mask textures and the keys a game sets. The add-on recognises the plain evaluate and"
  echo "   adopts it from the evaluate, captures the later evaluates (its own lines appear when the game"
  echo "   leaves MV.Scale.Y out, and when it gives the mask only its X base), and every evaluate reaches"
  echo "   the provider with the game's textures and returns the genuine result to the game."
  cap="$root/build/windows/demo-native-capture"
  rm -rf "$cap"
  mkdir -p "$cap"
  cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_d3d12_game.exe} build/windows/bin/ngx/full/nvngx_dlss.dll "$cap/"
  run "$cap/qvn_d3d12_game.exe" d3d12 ngx:nvngx_dlss.dll create:1 \
    host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_swapchain \
    "wait-log:CP158 native-NGX entry hooks committed" \
    evaluate:0 evaluate:0 param:MV.Scale.Y=none evaluate:0 \
    params-default param:DLSS.Input.Bias.Current.Color.Subrect.Base.Y=none evaluate:0 >/dev/null \
    || { cat "$cap/game.out.txt"; fail "scene 13: the Direct3D 12 game failed"; }
  echo "-- the game's textures on the device:"
  show "$cap/game.out.txt" "^resources "
  echo "-- the game's evaluates and what each returned (result, thread last-error value):"
  show "$cap/game.out.txt" "^evaluate "
  echo "-- what the provider received (the game's own textures, its genuine result):"
  show "$cap/nvngx_dlss.dll.record.txt" "^evaluate "
  local res textures
  res=$(grep -m1 "^resources " "$cap/game.out.txt")
  textures="Color=$(sed -E 's/.* color=([^ ]+).*/\1/' <<<"$res") Output=$(sed -E 's/.* output=([^ ]+).*/\1/' <<<"$res")"
  textures="$textures Depth=$(sed -E 's/.* depth=([^ ]+).*/\1/' <<<"$res") MotionVectors=$(sed -E 's/.* motion=([^ ]+).*/\1/' <<<"$res")"
  [ "$(grep -c "^evaluate n=[0-9] caller=quorvane.addon64 .* $textures .* result=0x00000001 " "$cap/nvngx_dlss.dll.record.txt")" = 4 ] \
    || fail "scene 13: not every evaluate reached the provider with the game's textures ($textures)"
  echo "-- the add-on's capture: the adoption from the evaluate and the capture's own lines:"
  show "$cap/quorvane.log" "lazily adopted from Evaluate|native DLSS omitted|bias-current-colour mask"
  grep -q "standalone native DLSS lazily adopted from Evaluate #1: .*game=64x64->128x128" "$cap/quorvane.log" \
    || fail "scene 13: the evaluate was not adopted"
  grep -q "native DLSS omitted MV.Scale.Y; using .* motion fallback" "$cap/quorvane.log" \
    || fail "scene 13: no capture line for the evaluate without MV.Scale.Y"
  grep -q "native DLSS bias-current-colour mask rejected: only one subrect origin coordinate was supplied" \
    "$cap/quorvane.log" || fail "scene 13: no capture line for the mask with only its X base"
  [ "$(grep -c '^evaluate result=0x00000001 (NVSDK_NGX_Result_Success)' "$cap/game.out.txt")" = 4 ] \
    || fail "scene 13: the game did not get the genuine result every time"
}

scene_14() {
  echo
  echo "== scene 14: the first neural frame on the real Direct3D 12 device. The synthetic game (render"
  echo "   320x180, output 640x360) fills its colour input with a picture from the CPU, binds its own"
  echo "   compute state, evaluates DLSS through the fake provider (whose genuine evaluate upscales the"
  echo "   colour into the output) and presents with its own next dispatch on the state it bound before"
  echo "   the evaluate. It runs twice for the same frame: with the add-on's pipeline off, and with a"
  echo "   3.4-pass chain (the add-on built with its testing seams: the hand-assembled copy program in"
  echo "   place of the compiled codec). Every pass of the fake feature-18 runtime leaves its mark in"
  echo "   row 0 and a square whose brightness is the pass's strength (B, C, D at 0.25, 0.5, 0.75, the"
  echo "   owner A last at 1.0 x 0.4)."
  build_for 14 quorvane_seams qvn_fake_dlssnr qvn_fake_bridge_full
  local nf="$root/build/windows/demo-neural-frame" mode enabled frame=f4
  for mode in without with; do
    enabled=$([ "$mode" = with ] && echo 1 || echo 0)
    chain_world "$nf/$mode" "$enabled"
    local steps=(d3d12:320x180-\>640x360 ngx:nvngx_dlss.dll create:1 host:ReShade64.dll host-load-addon
      event:init_device:0xC000 event:init_swapchain "wait-log:CP158 native-NGX entry hooks committed"
      seam-copy-program picture)
    for k in 1 2 3 4; do steps+=(bind-state evaluate:0 "present:f$k" "marks:f$k"); done
    run "$nf/$mode/qvn_d3d12_game.exe" "${steps[@]}" "png:$frame:$frame-$mode.png" >/dev/null \
      || { cat "$nf/$mode/game.out.txt"; fail "scene 14: the Direct3D 12 game failed ($mode the chain)"; }
  done
  echo "-- the game's frames (the next dispatch copies the output exactly when the game's own bindings held):"
  show "$nf/with/game.out.txt" "^(present|marks) "
  echo "-- the pictures of frame 4, without and with the add-on's chain:"
  echo "  $nf/without/$frame-without.png"
  echo "  $nf/with/$frame-with.png"
  local marks passes squares
  marks=$(grep "^marks frame=$frame " "$nf/with/game.out.txt" | tr -d '\r')
  passes=$(mark_field "$marks" passes)
  squares=$(mark_field "$marks" squares)
  echo "neural frame: $passes passes ran (marks found: $(marks_found "$marks"))"
  grep -q "^present frame=$frame .* next-dispatch-equal=230400 " "$nf/with/game.out.txt" \
    || fail "scene 14: the game's next dispatch did not find its own bindings after the add-on"
  cmp -s "$nf/without/$frame-without.png" "$nf/with/$frame-with.png" \
    && fail "scene 14: the frame with the chain equals the genuine one: the neural frame did not run"
  [ "$passes" = 4 ] && [ "$squares" = "0:0.400;1:0.250;2:0.500;3:0.750" ] \
    || fail "scene 14: the read-back does not show B, C, D and A at 40 % ($marks)"
}

scene_15() {
  echo
  echo "== scene 15: a settings change while the game runs, on the real Direct3D 12 device. The game of"
  echo "   scene 14 runs the 3.4-pass chain with the host's present events and its queue wrapped by the"
  echo "   host. The user saves the running settings as a profile, edits its pass amount to 2.0 in the"
  echo "   file and loads it again (the overlay's profile buttons, through the add-on's testing seams;"
  echo "   quorvane.cfg itself is read once per process). After 350 ms without a further edit one fenced"
  echo "   rebuild runs: its fence waits on the game's queue (held for two frames: nothing is released),"
  echo "   then the old graph is released and the next frames carry two passes. Then the master hotkey"
  echo "   (F8) with the game's window in front turns the chain off, and again on."
  build_for 15 quorvane_seams qvn_fake_dlssnr qvn_fake_bridge_full
  local live="$root/build/windows/demo-live-change" k
  chain_world "$live" 1 toggle_hotkey_vk=119
  frame() { steps+=(bind-state evaluate:0 "present:f$1" event:present event:reshade_present event:finish_present "marks:f$1" live-objects); }
  local steps=(d3d12:320x180-\>640x360 other-device-mask ngx:nvngx_dlss.dll create:1 host:ReShade64.dll host-load-addon
    event:init_device:0xC000 event:init_swapchain "wait-log:CP158 native-NGX entry hooks committed"
    seam-copy-program picture host-wraps-queue window)
  for k in 1 2 3 4; do frame "$k"; done
  steps+=(seam-export-preset:profile.cfg edit-file:profile.cfg:passes=2.0 seam-load-preset:profile.cfg)
  frame 5
  steps+=(sleep:400 hold-queue event:finish_present live-objects event:finish_present live-objects release-queue)
  for k in 6 7 8 9; do frame "$k"; done
  steps+=(sleep:300 key:119:down)
  frame 10
  steps+=(key:119:up)
  frame 11
  steps+=(sleep:300 key:119:down)
  frame 12
  steps+=(key:119:up)
  frame 13
  frame 14
  run "$live/qvn_d3d12_game.exe" "${steps[@]}" >/dev/null \
    || { cat "$live/game.out.txt"; fail "scene 15: the Direct3D 12 game failed"; }
  local out="$live/game.out.lf.txt" log="$live/quorvane.log.lf.txt"
  tr -d '\r' <"$live/game.out.txt" >"$out"
  tr -d '\r' <"$live/quorvane.log" >"$log"
  line() {  # line <frame>: the neural-frame line of that frame's read-back
    local marks
    marks=$(grep "^marks frame=f$1 " "$out")
    echo "neural frame: $(mark_field "$marks" passes) passes ran (marks found: $(marks_found "$marks"))"
  }
  echo "-- frame 4, before the change:"
  echo "  $(line 4)"
  echo "-- the edit, the load and the fenced rebuild (game steps and the add-on's log):"
  show "$out" "^(edit-file|seam-|hold-queue|release-queue)"
  show "$log" "preset loaded and applied|structural neural settings changed|settled after|teardown fence queued|teardown complete|fenced=yes|MODE=TWO_PASSES"
  echo "-- the device's live objects and the runtime's handles, per frame and while the queue was held:"
  grep -E "^(marks|live-objects)" "$out" | sed -n '9,18p' | sed 's/^/  /'
  echo "-- frame 9, after the change:"
  echo "  $(line 9)"
  echo "-- the hotkey: frame 10 presses F8 (the chain goes off after it), frame 12 presses it again:"
  show "$log" "master toggle hotkey pressed|resumed retained graph"
  for k in 11 13 14; do echo "  frame $k: $(line "$k")"; done

  [ "$(line 4 | sed -E 's/neural frame: ([0-9]+) .*/\1/')" = 4 ] || fail "scene 15: frame 4 does not carry four passes"
  [ "$(line 9)" = "neural frame: 2 passes ran (marks found: row0=5,14;6,13 squares=4:0.500;5:0.250)" ] \
    || fail "scene 15: frame 9 does not carry the new two-pass graph"
  local held
  held=$(grep "^live-objects" "$out" | sed -n '5,7p' | sort -u | wc -l)
  [ "$held" = 1 ] || fail "scene 15: something was released while the game's queue was held"
  grep -q "neural graph teardown fence queued on 1 D3D12 queue(s)" "$log" || fail "scene 15: no boundary fence"
  grep -q "^marks frame=f11 passes=0 " "$out" || fail "scene 15: the hotkey did not turn the chain off"
  grep -q "^marks frame=f14 passes=2 " "$out" || fail "scene 15: the hotkey did not turn the chain on again"
}

scene_16() {
  echo
  echo "== scene 16: the control surface's pages. Each page is drawn by a real Dear ImGui (Debian's 1.86; the"
  echo "   host's is 1.92.5) through the same 32-entry function table the host hands the add-on, rasterised on"
  echo "   the CPU and written as PNG files. Then, in the fake host, the user clicks \"Custom\" under Neural"
  echo "   passes on the Render page: the settings request reaches the live settings and the saved"
  echo "   configuration, and the next draw shows the Custom mode."
  { cmake --preset native && cmake --build build/native -j"$(nproc)" --target qvn_overlay_pictures; } \
    >build/demo-pictures-build.log 2>&1 || { tail -n 40 build/demo-pictures-build.log; fail "scene 16: the pictures did not build"; }
  pics="$root/build/demo-pictures"
  rm -rf "$pics"
  mkdir -p "$pics"
  echo "-- pictures of every page (open them to look):"
  build/native/tests/pictures/qvn_overlay_pictures "$pics" | sed 's/^/  /'
  for page in render passes image setup diagnostics render-compact; do
    [ -s "$pics/overlay-$page.png" ] || fail "scene 16: no picture of the $page page"
  done
  ov="$root/build/windows/demo-overlay-click"
  rm -rf "$ov"
  mkdir -p "$ov"
  cp build/windows/bin/{quorvane.addon64,ReShade64.dll,qvn_game.exe} "$ov/"
  run "$ov/qvn_game.exe" host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_command_queue \
    event:init_swapchain imgui-region:860x740 draw-overlays imgui-click:Custom##qvn_balance_custom draw-overlays \
    draw-overlays host-unload-addon >/dev/null \
    || { cat "$ov/game.out.txt"; fail "scene 16: the synthetic game failed"; }
  rec="$ov/ReShade64.dll.record.txt"
  echo "-- the click and the next draw:"
  show "$rec" "imgui (button label=Custom##qvn_balance_custom clicked=1|text=Custom: no automatic stack balancing)"
  echo "-- the add-on's log line and the saved configuration:"
  show "$ov/quorvane.log" "multipass control changed to CUSTOM"
  show "$ov/quorvane.cfg" "^multipass_balance_mode"
  grep -Eq "^multipass_balance_mode *= *0" "$ov/quorvane.cfg" || fail "scene 16: the Custom mode was not saved"
}

scene_17() {
  echo
  echo "== scene 17: the synthetic Direct3D 12 game with the fake Streamline (sl.interposer.dll of the"
  echo "   SDK line with slSetTagForFrame, sl.dlss_g.dll and sl.common.dll beside it). It resolves the DLSS-G"
  echo "   setter and getter once, sets Frame Generation options, queries the state and tags its textures."
  echo "   Played three times: without the add-on, with the add-on in hook mode FULL (observers attached)"
  echo "   and in AUTO (the control surface only reported); every call must return the same to the game."
  if ! cmake --build build/windows -j"$(nproc)" --target quorvane_seams qvn_fake_streamline \
      >build/demo-streamline-build.log 2>&1; then
    tail -n 40 build/demo-streamline-build.log
    fail "scene 17: the build failed"
  fi
  local base="$root/build/windows/demo-streamline" mode
  rm -rf "$base"
  local calls=(sl-resolve sl-options:0:1:1 sl-fake:frames_presented=2 sl-state:0 sl-tag:0:depth,motion,hudless sl-tag-frame:0:hudless,backbuffer
    sl-tag:0:hudless,hudless sl-fake:set_result=25 sl-fake:set_last_error=87 sl-options:0:2 sl-fake:set_result=0
    sl-fake:set_last_error=0 sl-options:0:0)
  for mode in none full auto; do
    mkdir -p "$base/$mode"
    cp build/windows/bin/{ReShade64.dll,qvn_d3d12_game.exe} "$base/$mode/"
    cp build/windows/bin/quorvane_seams.addon64 "$base/$mode/quorvane.addon64"
    cp -r build/windows/bin/streamline-frame "$base/$mode/"
    local steps=(d3d12 sl-load:streamline-frame)
    case $mode in
      full)
        printf 'config_schema=13\r\nhook_mode=1\r\n' >"$base/$mode/quorvane.cfg"
        steps+=(host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_swapchain
          "wait-log:Streamline ResourceTag handoff installed: legacy=yes frame=yes" "wait-log:get_state=yes") ;;
      auto)
        printf 'config_schema=13\r\nhook_mode=3\r\n' >"$base/$mode/quorvane.cfg"
        steps+=(host:ReShade64.dll host-load-addon event:init_device:0xC000 event:init_swapchain
          "wait-log:Streamline DLSS-G control surface detected") ;;
    esac
    steps+=("${calls[@]}")
    [ "$mode" = none ] || steps+=(sl-presence)
    run "$base/$mode/qvn_d3d12_game.exe" "${steps[@]}" >/dev/null \
      || { cat "$base/$mode/game.out.txt"; fail "scene 17: the game failed ($mode)"; }
    # What the game saw of each call, without where the resolved functions live.
    grep -E '^sl-(options|state|tag|tag-frame) ' "$base/$mode/game.out.txt" >"$base/$mode/results.txt"
  done
  echo "-- the game's Streamline calls with the add-on in FULL (result, last-error value, what the fake received):"
  show "$base/full/game.out.txt" "^sl-(load|resolve|options|state|tag|tag-frame) "
  local m
  for m in full auto; do
    cmp -s "$base/none/results.txt" "$base/$m/results.txt" \
      || { diff "$base/none/results.txt" "$base/$m/results.txt" || true; fail "scene 17: the game saw other results ($m)"; }
  done
  echo "  (the same results, last-error values and arguments as without the add-on, in FULL and in AUTO)"
  grep -q "fake-args=other" "$base/full/results.txt" && fail "scene 17: a call reached Streamline changed"
  grep -q "^sl-options viewport=0 mode=2 frames=1 result=25 lasterror=87 " "$base/full/results.txt" \
    || fail "scene 17: the failing setter's result did not reach the game"
  echo "-- FULL: the add-on's log (interposer proven, observers attached in one transaction, what they recorded):"
  show "$base/full/quorvane.log" "Streamline (v2|ResourceTag|DLSS-G|Frame Generation)|QVN_STREAMLINE|CP159"
  grep -q "^sl-resolve name=slDLSSGSetOptions result=0 lasterror=.* module=quorvane.addon64" "$base/full/game.out.txt" \
    || fail "scene 17: the resolver did not hand the game the options observer"
  grep -q "^sl-resolve name=slDLSSGGetState result=0 .* module=sl.dlss_g.dll" "$base/full/game.out.txt" \
    || fail "scene 17: the getter did not stay the genuine one"
  local want
  for want in "Streamline v2 passive FG observer installed: resolver=yes set_options=yes" \
      "Streamline ResourceTag handoff installed: legacy=yes frame=yes" \
      "Streamline v2 Frame Generation option observed after native success: topology=.* viewport=0 mode=1 generatedFramesRequested=1" \
      "Streamline DLSS-G game query observed: viewport=0 status=0x00000000 numFramesActuallyPresented=2" \
      "Streamline Frame Generation color-tag handoff observed: api=slSetTag viewport=0 type=HUDLessColor" \
      "Streamline Frame Generation color tags were ambiguous" \
      "Streamline Frame Generation option change failed: result=0x00000019"; do
    grep -Eq "$want" "$base/full/quorvane.log" || fail "scene 17: no line '$want' in FULL"
  done
  show "$base/full/game.out.txt" "^sl-presence "
  grep -q "^sl-presence presence=pipeline-capable reason=4 " "$base/full/game.out.txt" \
    || fail "scene 17: Frame Generation switched off did not report the Off resume"
  echo "-- AUTO: the add-on only reports the control surface; the game's functions stay the genuine ones:"
  show "$base/auto/quorvane.log" "Streamline (v2|ResourceTag|DLSS-G|Frame Generation)|CP159"
  show "$base/auto/game.out.txt" "^sl-(resolve|presence) "
  grep -q "^sl-resolve name=slDLSSGSetOptions result=0 .* module=sl.dlss_g.dll" "$base/auto/game.out.txt" \
    || fail "scene 17: AUTO handed the game something else than the genuine setter"
  grep -Eq "observer installed|handoff installed|option observed" "$base/auto/quorvane.log" \
    && fail "scene 17: AUTO attached an observer"
  grep -q "^sl-presence presence=pipeline-capable reason=1 " "$base/auto/game.out.txt" \
    || fail "scene 17: AUTO did not report the control surface"
}

scene_18() {
  echo
  echo "== scene 18: the control surface for a running chain. The game of scene 14 runs the 3.4-pass chain"
  echo "   with the host's present events; the host draws its overlay, the user opens the Passes page and"
  echo "   clicks \"Reset selected pass\" with pass 1 selected (B, running at 0.25). The next frame's B"
  echo "   square carries the default strength 1.0 on the same graph (a live change, no rebuild), and"
  echo "   after 350 ms without a further edit the new value is saved."
  build_for 18 quorvane_seams qvn_fake_dlssnr qvn_fake_bridge_full
  local oc="$root/build/windows/demo-overlay-chain" k
  chain_world "$oc" 1
  frame() { steps+=(bind-state evaluate:0 "present:f$1" event:present event:reshade_present event:finish_present "marks:f$1" live-objects); }
  local steps=(d3d12:320x180-\>640x360 other-device-mask ngx:nvngx_dlss.dll create:1 host:ReShade64.dll host-load-addon
    event:init_device:0xC000 event:init_swapchain "wait-log:CP158 native-NGX entry hooks committed"
    seam-copy-program picture imgui-region:860x740)
  for k in 1 2 3 4; do frame "$k"; done
  steps+=(imgui-click:Passes##qvn_page_passes draw-overlays "imgui-click:Reset selected pass##qvn_pass_reset" draw-overlays)
  frame 5
  steps+=(draw-overlays sleep:400)
  frame 6
  run "$oc/qvn_d3d12_game.exe" "${steps[@]}" >/dev/null \
    || { cat "$oc/game.out.txt"; fail "scene 18: the Direct3D 12 game failed"; }
  local out="$oc/game.out.lf.txt" log="$oc/quorvane.log.lf.txt" rec="$oc/ReShade64.dll.record.lf.txt"
  tr -d '\r' <"$oc/game.out.txt" >"$out"
  tr -d '\r' <"$oc/quorvane.log" >"$log"
  tr -d '\r' <"$oc/ReShade64.dll.record.txt" >"$rec"
  line() {  # line <frame>: the neural-frame line of that frame's read-back
    local marks
    marks=$(grep "^marks frame=f$1 " "$out")
    echo "neural frame: $(mark_field "$marks" passes) passes ran (marks found: $(marks_found "$marks"))"
  }
  echo "-- frame 4, before the click:"
  echo "  $(line 4)"
  echo "-- the clicks in the host's overlay (its ImGui record):"
  show "$rec" "^imgui button label=(Passes##qvn_page_passes|Reset selected pass##qvn_pass_reset) clicked=1"
  echo "-- the add-on's log:"
  show "$log" "pass 1 controls changed|settled live neural controls"
  echo "-- frame 5, the next frame after the click, and frame 6 after the settle:"
  echo "  $(line 5)"
  echo "  $(line 6)"
  echo "-- the device's live objects and the runtime's handles at frames 4, 5 and 6 (the same graph):"
  grep "^live-objects" "$out" | sed -n '4,6p' | sed 's/^/  /'
  echo "-- the saved configuration:"
  show "$oc/quorvane.cfg" "^layer_[12]_intensity="

  [ "$(line 4)" = "neural frame: 4 passes ran (marks found: row0=1,8;4,7;3,6;2,5 squares=0:0.400;1:0.250;2:0.500;3:0.750)" ] \
    || fail "scene 18: frame 4 does not carry the 3.4-pass chain"
  [ "$(line 5)" = "neural frame: 4 passes ran (marks found: row0=1,12;4,11;3,10;2,9 squares=0:0.400;1:1.000;2:0.500;3:0.750)" ] \
    || fail "scene 18: the click did not reach the next frame's chain"
  [ "$(grep "^live-objects" "$out" | sed -n '4,6p' | sort -u | wc -l)" = 1 ] || fail "scene 18: the graph changed after a live control"
  grep -q "^layer_1_intensity=1.000" <(tr -d '\r' <"$oc/quorvane.cfg") || fail "scene 18: the new value was not saved"
}

scene_19() {
  echo
  echo "== scene 19: the Upstream route on the real Direct3D 12 device. The game of scene 14 with the"
  echo "   neural placement Upstream (neural_placement_mode=1): the add-on runs the 3.4-pass chain on the"
  echo "   game's render-resolution colour (320x180) before the game's own DLSS reads it, and the fake"
  echo "   provider's genuine evaluate upscales that colour into the output (640x360), so the passes'"
  echo "   marks come out twice as large. The contract proves itself over two evaluates, feature 18 is"
  echo "   created in a frame that stays genuine, and the first neural frame waits until the GPU has run"
  echo "   that creation's submission (its initialisation ticket). After every frame the game reads its"
  echo "   own colour texture back: it is the picture it uploaded, bit for bit. Without and with the"
  echo "   add-on's pipeline, for the same frame."
  build_for 19 quorvane_seams qvn_fake_dlssnr qvn_fake_bridge_full
  local up="$root/build/windows/demo-upstream" mode enabled frame=f6 k
  for mode in without with; do
    enabled=$([ "$mode" = with ] && echo 1 || echo 0)
    chain_world "$up/$mode" "$enabled" neural_placement_mode=1
    local steps=(d3d12:320x180-\>640x360 ngx:nvngx_dlss.dll create:1 host:ReShade64.dll host-load-addon
      event:init_device:0xC000 event:init_swapchain "wait-log:CP158 native-NGX entry hooks committed"
      host-queue:direct event:init_command_queue seam-copy-program picture)
    for k in 1 2 3 4 5 6; do steps+=(bind-state evaluate:0 "present:f$k" "render-marks:f$k"); done
    run "$up/$mode/qvn_d3d12_game.exe" "${steps[@]}" "png:$frame:$frame-$mode.png" >/dev/null \
      || { cat "$up/$mode/game.out.txt"; fail "scene 19: the Direct3D 12 game failed ($mode the add-on)"; }
  done
  echo "-- the game's frames (render-marks: the colour the genuine evaluate read; color-equal: the game's"
  echo "   colour texture after the frame against its picture):"
  show "$up/with/game.out.txt" "^(present|render-marks) "
  echo "-- the add-on's route:"
  show "$up/with/quorvane.log" "Lean Upstream contract proven|Performance feature 18 (created|initialization completed)"
  echo "-- the pictures of frame 6, without and with the Upstream route:"
  echo "  $up/without/$frame-without.png"
  echo "  $up/with/$frame-with.png"
  local marks passes squares colour
  marks=$(grep "^render-marks frame=$frame " "$up/with/game.out.txt" | tr -d '\r')
  passes=$(mark_field "$marks" passes)
  squares=$(mark_field "$marks" squares)
  colour=$(grep "^present frame=$frame " "$up/with/game.out.txt" | tr -d '\r' | sed -E 's/.* color-equal=([^ ]+).*/\1/')
  echo "upstream frame: $passes passes ran on the render colour (marks found: $(marks_found "$marks")); the game's colour afterwards: $colour texels its own"
  [ "$passes" = 4 ] && [ "$squares" = "0:0.400;1:0.250;2:0.500;3:0.750" ] \
    || fail "scene 19: the colour the genuine evaluate read does not show B, C, D and A at 40 % ($marks)"
  grep -q " upscale-equal=230400/230400" <<<"$marks" \
    || fail "scene 19: the output is not the genuine upscale of the marked colour ($marks)"
  [ "$(grep -c "^present .* color-equal=57600/57600" "$up/with/game.out.txt")" = 6 ] \
    || fail "scene 19: the game's colour texture was not its own after every frame"
  grep -q "^present frame=$frame .* next-dispatch-equal=230400 " "$up/with/game.out.txt" \
    || fail "scene 19: the game's next dispatch did not find its own bindings after the add-on"
  cmp -s "$up/without/$frame-without.png" "$up/with/$frame-with.png" \
    && fail "scene 19: the frame with the Upstream route equals the genuine one: the route did not run"
  return 0
}

scene_20() {
  echo
  echo "== scene 20: the Present route on the real Direct3D 12 device. The game of scene 14 presents"
  echo "   through the fake host's swapchain: after its DLSS evaluate it copies the output into the"
  echo "   current back buffer, and the host raises its present event before the swapchain's Present."
  echo "   The placement is Auto and the resolved-output route stays out of every frame (the testing"
  echo "   build's fault keeps its device lookup failing), so no native route attempts neural work in"
  echo "   any display epoch: the add-on runs the 3.4-pass chain at Present on the back buffer, recorded"
  echo "   into the host's immediate command list of the game's queue. The first Present creates the"
  echo "   shared feature-18 instance; every later one carries the runtime's marks, read back from the"
  echo "   back buffer after the route returned it to the PRESENT state. It runs twice: with the add-on's"
  echo "   pipeline off, and on."
  build_for 20 quorvane_seams qvn_fake_dlssnr qvn_fake_bridge_full
  local pr="$root/build/windows/demo-present-route" mode enabled frame=f3
  for mode in without with; do
    enabled=$([ "$mode" = with ] && echo 1 || echo 0)
    chain_world "$pr/$mode" "$enabled" neural_placement_mode=2
    local steps=(d3d12:320x180-\>640x360 ngx:nvngx_dlss.dll create:1 host:ReShade64.dll host-load-addon
      event:init_device:0xC000 window host-wraps-queue swapchain:2:2 event:init_swapchain
      "wait-log:CP158 native-NGX entry hooks committed" seam-copy-program seam-fault:1 picture)
    for k in 1 2 3; do
      steps+=(bind-state evaluate guide-barriers backbuffer event:present "read-backbuffer:f$k" "marks:f$k"
        event:reshade_present event:finish_present)
    done
    run "$pr/$mode/qvn_d3d12_game.exe" "${steps[@]}" "png:$frame:$frame-$mode.png" >/dev/null \
      || { cat "$pr/$mode/game.out.txt"; fail "scene 20: the Direct3D 12 game failed ($mode the route)"; }
  done
  echo "-- the back buffers read back after each Present (equal-output: texels still as the game copied them):"
  show "$pr/with/game.out.txt" "^(backbuffer frame=|marks )"
  echo "-- the add-on's log of the route:"
  show "$pr/with/quorvane.log" "Auto Present (Feature-18 created|neural frame succeeded)"
  echo "-- the back buffer of frame 3, without and with the Present route:"
  echo "  $pr/without/$frame-without.png"
  echo "  $pr/with/$frame-with.png"
  local marks passes squares
  marks=$(grep "^marks frame=$frame " "$pr/with/game.out.txt" | tr -d '\r')
  passes=$(mark_field "$marks" passes)
  squares=$(mark_field "$marks" squares)
  echo "present route: $passes passes ran on the back buffer (marks found: $(marks_found "$marks"))"
  grep -q "^marks frame=f1 passes=0 " "$pr/with/game.out.txt" \
    || fail "scene 20: the first Present did not only create the instance"
  grep -q "^marks frame=$frame passes=0 " "$pr/without/game.out.txt" \
    || fail "scene 20: with the pipeline off the back buffer was changed"
  cmp -s "$pr/without/$frame-without.png" "$pr/with/$frame-with.png" \
    && fail "scene 20: the back buffer with the route equals the one without: the route did not run"
  [ "$passes" = 4 ] && [ "$squares" = "0:0.400;1:0.250;2:0.500;3:0.750" ] \
    || fail "scene 20: the back buffer does not show B, C, D and A at 40 % ($marks)"
}

passed=0
failed=()
for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  # Each scene in a subshell: its failure ends the scene, not the demo.
  set +e
  (
    set -e
    "scene_$n"
  )
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then passed=$((passed + 1)); else failed+=("$n"); fi
done
echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "== demo: $passed of 20 scenes passed"
else
  echo "== demo: $passed of 20 scenes passed; failed scenes: ${failed[*]}"
  exit 1
fi
