// qvn_feature18_probe.exe: brings up the add-on's feature-18 runtime in a process of its own, on
// a real Direct3D 12 device, with whatever runtime and bridge lie beside it, and runs one case:
//   ensure            EnsureFeature18Runtime twice on the isolated route
//   route1            a fake game provider (nvngx_dlss.dll beside it) in provider slot 0 of a
//                     committed hook generation, then EnsureFeature18Runtime on slot 0 four times,
//                     then the runtime is released as at the module's unload; the provider's live
//                     parameter maps and calls are printed while bound and after the release
//   route1-changed    two Ensures as in route1, then the bound capability map is made to read
//                     otherwise, then two more
//   pair              the isolated route, a native 64x64 contract on the runtime's parameters,
//                     CreateFeaturePair with `layers` passes, one evaluate of the owner (the fake
//                     writes Color into Output; the probe reads Output's centre back), then every
//                     handle is released, private passes last first, then the owner
// Arguments: <case> [hook mode 0..3, default 1] [layers, default 4] [fail-map | takeover (pair: the
// fake runtime's callback releases the pair slot from inside a create) | forwarded (route1: the
// provider is nvngx.dll, whose every export forwards into qvn_ngx_target.dll)]. Writes
// probe.out.txt beside itself (its findings, then every log line of the add-on code as "log: ...").
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "intercept/competing_provider.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/parameter_map.h"
#include "ngx/runtime/feature18_runtime.h"
#include "testbed/fake_dlssnr/fake_dlssnr_control.h"
#include "testbed/fake_ngx/fake_ngx_control.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "tests/unit/support/log_capture.h"

namespace {

// Out writes here without a null check, so main opens the file before anything else runs.
FILE* g_out = nullptr;

// The attribute makes the compiler check the arguments against the format: argument 1 is the
// format and the variadic ones start at 2.
void Out(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(g_out, format, args);
  va_end(args);
  std::fputc('\n', g_out);
  // Flushing after each line keeps the findings made so far in the file if a later step crashes or
  // hangs.
  std::fflush(g_out);
}

template <typename T>
void** Ppv(T** out) {
  // The cast hides the interface type from the compiler, so the IID passed beside it must be the
  // one that belongs to T.
  return reinterpret_cast<void**>(out);
}

// One device, queue, allocator and list serve the whole run and live until the process ends.
ID3D12Device* g_device = nullptr;
ID3D12CommandQueue* g_queue = nullptr;
ID3D12CommandAllocator* g_allocator = nullptr;
ID3D12GraphicsCommandList* g_list = nullptr;
ID3D12Fence* g_fence = nullptr;
// Passed by address to the submit helper, so the count carries on from one submit to the next; the
// fence itself starts at 0.
UINT64 g_fence_value = 0;

// Uses the default adapter and stops at the first object that fails. Direct3D 12 hands out a new
// command list already open, so the cases record into g_list without a Reset.
bool CreateDevice() {
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, Ppv(&g_device)))) return false;
  D3D12_COMMAND_QUEUE_DESC queue_desc{};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  return SUCCEEDED(g_device->CreateCommandQueue(&queue_desc, IID_ID3D12CommandQueue, Ppv(&g_queue))) &&
         SUCCEEDED(g_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                    Ppv(&g_allocator))) &&
         SUCCEEDED(g_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, g_allocator, nullptr,
                                               IID_ID3D12GraphicsCommandList, Ppv(&g_list))) &&
         SUCCEEDED(g_device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, Ppv(&g_fence)));
}

// Recorded commands have no effect until the list executes, so RunPair calls this before it maps
// the readback buffer.
void SubmitAndWait() { qvntest::SubmitAndWait(g_queue, g_list, g_allocator, g_fence, &g_fence_value); }

ID3D12Resource* Committed(D3D12_HEAP_TYPE type, const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state) {
  return qvntest::CreateCommitted(g_device, type, desc, state);
}

// Four 16-bit floats make 8 bytes a texel, the size that RunPair's copies and offsets are written
// for.
D3D12_RESOURCE_DESC TextureDesc(UINT size) {
  return qvntest::TextureDesc2D(size, size, DXGI_FORMAT_R16G16B16A16_FLOAT);
}

using qvntest::BufferDesc;
using qvntest::HalfToFloat;

// The direction flag lets one footprint serve both ways: true fills the texture from the buffer,
// false reads the texture back into it.
void CopyTexture(ID3D12Resource* texture, ID3D12Resource* buffer, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& layout,
                 bool to_texture) {
  qvntest::RecordFootprintCopy(g_list, texture, buffer, layout, to_texture);
}

// The before state must be the one the resource is in at that point of the list, so the calls in
// RunPair form an unbroken chain for each texture.
void Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  qvntest::RecordTransition(g_list, resource, before, after);
}

// Gives all twelve size keys the same value, so input equals output. That is why the ratio and
// scale below are 1 and upscaling is 0; changing one size alone would make the contract contradict
// itself.
void SetNativeContract(NVSDK_NGX_Parameter* p, unsigned size) {
  for (const char* key : {"Width", "Height", "OutWidth", "OutHeight", "DLSSNR.Width", "DLSSNR.Height",
                          "DLSSNR.InputWidth", "DLSSNR.InputHeight", "DLSSNR.OutputWidth", "DLSSNR.OutputHeight",
                          "DLSSNR.Output.Width", "DLSSNR.Output.Height"}) {
    p->SetUI(key, size);
  }
  p->SetF("DLSSNR.ScalingRatio", 1.0f);
  p->SetF("DLSSNR.Scale", 1.0f);
  p->SetI("DLSSNR.Upscaling", 0);
  p->SetUI("DLSSNR.Hint.Render.Preset", 0);
  p->SetUI("DLSSNR.Style", 0);
  p->SetF("DLSSNR.Intensity", 1.0f);
  p->SetF("DLSSNR.LocalToneStrength", 0.5f);
  p->SetF("DLSSNR.LocalStructureStrength", 0.5f);
  p->SetF("DLSSNR.SkinStructureStrength", 0.5f);
  p->SetUI("DLSSNR.UseAutoMask", 0);
  p->SetUI("DLSSNR.UICorrection", 0);
}

// Slot -1 asks for the isolated route, 0 for the provider in slot 0. Nothing is returned: the
// result goes to the output, and callers that need the runtime read its parameters pointer
// afterwards.
void Ensure(const char* label, intptr_t slot) {
  const bool ready = qvn::EnsureFeature18Runtime(slot, false, g_list);
  // The fields are read after the call, so comparing two successive lines shows whether the route,
  // the slot or the parameter map changed between them.
  Out("ensure %s ready=%d state=%ld route=%ld slot=%ld params=%p", label, ready ? 1 : 0,
      static_cast<long>(qvn::Feature18Runtime.state.load()), static_cast<long>(qvn::Feature18Runtime.route.load()),
      static_cast<long>(qvn::Feature18Runtime.slot.load()), static_cast<void*>(qvn::Feature18Runtime.parameters.load()));
}

// Loads a provider DLL and registers it by hand: its exports are resolved, stored in slot 0 and
// then announced through a committed hook generation. No code is patched here. On false the case
// must not go on to Ensure; main then ends with code 6.
bool InstallProviderInSlot0(const wchar_t* file = L"nvngx_dlss.dll", bool alias = false, void* genuine_evaluate = nullptr) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  wchar_t* slash = n != 0 ? wcsrchr(path, L'\\') : nullptr;
  if (slash == nullptr) return false;
  // Only the file name after the last backslash is replaced, so the full path picks the DLL beside
  // the probe and not one found by the search order.
  wcscpy(slash + 1, file);
  HMODULE provider = LoadLibraryW(path);
  if (provider == nullptr) {
    Out("error provider load %lu", GetLastError());
    return false;
  }
  qvn::D3D12ProviderSlotValues values{};
  values.module = provider;
  values.create_feature_target = reinterpret_cast<void*>(GetProcAddress(provider, "NVSDK_NGX_D3D12_CreateFeature"));
  values.evaluate_feature_target = reinterpret_cast<void*>(GetProcAddress(provider, "NVSDK_NGX_D3D12_EvaluateFeature"));
  values.release_feature_target = reinterpret_cast<void*>(GetProcAddress(provider, "NVSDK_NGX_D3D12_ReleaseFeature"));
  values.evaluate_feature_c_target =
      reinterpret_cast<void*>(GetProcAddress(provider, "NVSDK_NGX_D3D12_EvaluateFeature_C"));
  // With no detour in place, the genuine entries are simply the exports themselves. The two
  // options below then replace some of them.
  values.genuine_create_feature = values.create_feature_target;
  values.genuine_evaluate_feature = values.evaluate_feature_target;
  values.genuine_release_feature = values.release_feature_target;
  values.genuine_evaluate_feature_c = values.evaluate_feature_c_target;
  if (alias) {
    // EvaluateFeature and EvaluateFeature_C at one address, the genuine EvaluateFeature word empty.
    values.evaluate_feature_c_target = values.evaluate_feature_target;
    // The genuine _C entry keeps the real export resolved above, and route1-alias later compares
    // the runtime's evaluate entry with it.
    values.genuine_evaluate_feature = nullptr;
  }
  // Applied after the alias step, so an explicitly given entry wins over the emptied one.
  if (genuine_evaluate != nullptr) values.genuine_evaluate_feature = genuine_evaluate;
  values.hooked_entries = 0xF;
  qvn::D3D12ProviderSlots[0].Store(values);
  // Filled from the values above, not from fresh export lookups, so an aliased pair of addresses
  // also reaches the computation of the separate detour flag.
  qvn::HookedExportSet set{};
  set.module = provider;
  set.create_feature = values.create_feature_target;
  set.evaluate_feature = values.evaluate_feature_target;
  set.release_feature = values.release_feature_target;
  set.evaluate_feature_c = values.evaluate_feature_c_target;
  set.has_evaluate_feature = 1;
  // A provider without the _C export yields a null address and therefore a 0 flag, and is still
  // installed.
  set.has_evaluate_feature_c = set.evaluate_feature_c != nullptr ? 1 : 0;
  set.separate_evaluate_c_detour = qvn::ComputeSeparateEvaluateCDetour(set);
  qvn::HookGenerationTicket ticket{};
  // The slot is stored before the generation begins, so it is already filled when the commit is
  // made. If the begin is refused nothing is committed, though the slot keeps its values.
  if (!qvn::BeginHookGeneration(&qvn::D3D12HookGenerations, &set, 1, &ticket)) return false;
  qvn::CommitHookGeneration(&qvn::D3D12HookGenerations, &ticket);
  return true;
}

// Replaces the private map allocator for the fail-map option, so that every allocation through it
// yields no map.
qvn::NgxParameterMap* NoMap() { return nullptr; }

// The module that implements the fake provider's entries (route1 forwarded: the forwarding
// provider's target).
const wchar_t* g_provider_implementation = L"nvngx_dlss.dll";

// The fake provider's parameter-map count and capability calls.
void OutProviderMaps(const char* label) {
  // GetModuleHandleW neither loads the module nor adds a reference, so the provider must already
  // be in the process. With the forwarded option the counters belong to the forwarding target, not
  // to nvngx.dll.
  HMODULE provider = GetModuleHandleW(g_provider_implementation);
  auto live = reinterpret_cast<PFN_FakeNgx_LiveParameterMaps>(
      reinterpret_cast<void*>(GetProcAddress(provider, "FakeNgx_LiveParameterMaps")));
  auto calls = reinterpret_cast<PFN_FakeNgx_CallCount>(
      reinterpret_cast<void*>(GetProcAddress(provider, "FakeNgx_CallCount")));
  // -1 marks a missing export, which keeps it apart from a true count of 0.
  Out("maps %s live=%d capability-calls=%d destroy-calls=%d", label, live != nullptr ? live() : -1,
      calls != nullptr ? calls("capability") : -1, calls != nullptr ? calls("destroy") : -1);
}

// Stands for the trampoline a hook on the runtime's own EvaluateFeature would have published.
PFN_NVSDK_NGX_D3D12_EvaluateFeature g_runtime_evaluate = nullptr;
// Passes the call on unchanged, but has an address of its own, which tells it apart from the
// runtime's export. g_runtime_evaluate must be set before anything calls this; the trampoline case
// does so ahead of its Ensure.
NVSDK_NGX_Result PublishedTrampoline(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Handle* handle,
                                     const NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback callback) {
  return g_runtime_evaluate(list, handle, parameters, callback);
}

// Called back by the fake runtime from inside a create: the pair is released meanwhile.
void ReleasePairMeanwhile(const char* entry, int call_number, void*) {
  // Critical sections are reentrant, so this does not block even if the calling thread already
  // holds the lock. Zeroing the whole record is also how RunPair frees its pair at the end.
  EnterCriticalSection(&qvn::FeaturePairLock);
  std::memset(&qvn::FeaturePairTable[0], 0, sizeof qvn::FeaturePairTable[0]);
  LeaveCriticalSection(&qvn::FeaturePairLock);
  Out("callback entry=%s n=%d: pair slot released", entry, call_number);
}

// Returns the exit code: 3 without runtime parameters, 4 when a resource is missing, 7 when the
// fake lacks its callback export. Failed creates, evaluates and releases still return 0 and show
// only in the printed results.
int RunPair(int layers, bool takeover) {
  Ensure("pair", -1);
  NVSDK_NGX_Parameter* params = qvn::Feature18Runtime.parameters.load();
  if (params == nullptr) return 3;
  if (takeover) {
    // Looked up only after Ensure, because the runtime module has to be loaded for
    // GetModuleHandleW to find it. The callback must be set before the create that it interrupts.
    auto set_callback = reinterpret_cast<PFN_FakeDlssnr_SetCallback>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"nvngx_dlssnr.dll"), "FakeDlssnr_SetCallback")));
    if (set_callback == nullptr) return 7;
    set_callback(&ReleasePairMeanwhile, nullptr);
  }
  constexpr unsigned kSize = 64;
  SetNativeContract(params, kSize);
  qvn::StoreLiveInt(qvn::LiveSettings.layers, layers);
  // Ten per layer, so the default of 4 layers stores 40.
  qvn::StoreLiveInt(qvn::LiveSettings.passes, layers * 10);
  // The defaults come first because the loop below sets just five fields of each entry.
  qvn::InitDefaultPassSettings(qvn::LiveSettings.pass_settings);
  for (int i = 0; i < qvn::kPassSettingsCount; ++i) {
    qvn::PassSettings& pass = qvn::LiveSettings.pass_settings[i];
    // Makes the passes distinguishable: pass 1 gets preset 1, style 1 and intensity 1.5, pass 3
    // gets preset 3, style 0 and intensity 2.5. Preset and style together repeat only after 12
    // passes, and the intensity keeps rising.
    pass.model_preset = static_cast<uint32_t>(i % 4);
    pass.model_style = static_cast<uint32_t>(i % 3);
    pass.override_intensity = 1;
    pass.influence = 1.0f;
    pass.intensity = 1.0f + 0.5f * static_cast<float>(i);
  }
  qvn::NeuralPipelineArmed.store(1);

  NVSDK_NGX_Handle* owner = nullptr;
  const NVSDK_NGX_Result created = qvn::CreateFeaturePair(g_list, 18, params, &owner);
  // The lookup and the copy of the handles happen under one lock, so count and handles describe
  // the same moment. The copy lets the release loop work without the record. An owner without a
  // pair leaves privates at 0, and that loop does nothing.
  EnterCriticalSection(&qvn::FeaturePairLock);
  qvn::FeaturePair* pair = qvn::FindPairByOwner(owner);
  const uint32_t privates = pair != nullptr ? pair->created_private_count : 0;
  NVSDK_NGX_Handle* handles[qvn::kMaxPrivatePasses] = {};
  if (pair != nullptr) std::memcpy(handles, pair->private_handles, sizeof handles);
  Out("pair create=0x%08X owner=%p paired=%d private=%u lifecycle=%s", static_cast<unsigned>(created),
      static_cast<void*>(owner), pair != nullptr ? 1 : 0, privates,
      pair != nullptr ? qvn::GetPairLifecycleName(pair->lifecycle) : "-");
  LeaveCriticalSection(&qvn::FeaturePairLock);

  // One evaluate of the owner: the runtime writes Color into Output (its mark in row 0 only).
  // In the states an evaluate is handed them: Color readable, Output in UNORDERED_ACCESS.
  ID3D12Resource* color = Committed(D3D12_HEAP_TYPE_DEFAULT, TextureDesc(kSize), D3D12_RESOURCE_STATE_COMMON);
  // Direct3D 12 permits the UNORDERED_ACCESS state only on a resource created with this flag;
  // Color is just read and copied, so it does without.
  ID3D12Resource* output = Committed(D3D12_HEAP_TYPE_DEFAULT,
                                     qvntest::TextureDesc2D(kSize, kSize, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                            D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                                     D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  D3D12_RESOURCE_DESC texture = TextureDesc(kSize);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout{};
  UINT64 total = 0;
  // Row pitch must be a multiple of 256: 64 texels of 8 bytes give 512, which already fits, and 64
  // rows make 32768 bytes. Output has the same size and format, so the one layout serves the
  // upload and the readback.
  g_device->GetCopyableFootprints(&texture, 0, 1, 0, &layout, nullptr, nullptr, &total);
  // Direct3D 12 requires upload heap buffers to start in GENERIC_READ and readback heap buffers in
  // COPY_DEST.
  ID3D12Resource* upload = Committed(D3D12_HEAP_TYPE_UPLOAD, BufferDesc(total), D3D12_RESOURCE_STATE_GENERIC_READ);
  ID3D12Resource* readback = Committed(D3D12_HEAP_TYPE_READBACK, BufferDesc(total), D3D12_RESOURCE_STATE_COPY_DEST);
  if (color == nullptr || output == nullptr || upload == nullptr || readback == nullptr) return 4;
  uint8_t* bytes = nullptr;
  upload->Map(0, nullptr, reinterpret_cast<void**>(&bytes));
  // Four different channel values, so swapped or dropped channels would show in the readback.
  const uint16_t pixel[4] = {0x3400, 0x3800, 0x3A00, 0x3C00};  // 0.25, 0.5, 0.75, 1.0
  // Rows are addressed through the footprint's pitch, not the texture width, since the pitch may
  // include padding.
  for (UINT y = 0; y < kSize; ++y)
    for (UINT x = 0; x < kSize; ++x) std::memcpy(bytes + y * layout.Footprint.RowPitch + x * 8, pixel, 8);
  upload->Unmap(0, nullptr);
  Transition(color, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
  CopyTexture(color, upload, layout, true);
  Transition(color, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // Set after the create, just before the evaluate that uses them. Both textures must stay alive
  // until SubmitAndWait returns, because the recorded commands refer to them.
  params->SetD3d12Resource("Color", color);
  params->SetD3d12Resource("Output", output);
  // This result arrives before the GPU has run the list; only the readback shows whether Color
  // really reached Output.
  const NVSDK_NGX_Result evaluated = qvn::EvaluatePrivateFeatureIsolated(g_list, owner, params);
  // Relies on the evaluate leaving Output in UNORDERED_ACCESS, the state it was handed over in.
  Transition(output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  CopyTexture(output, readback, layout, false);
  SubmitAndWait();
  uint16_t back[4] = {};
  readback->Map(0, nullptr, reinterpret_cast<void**>(&bytes));
  // Texel (32, 32) lies at 32 * 512 + 32 * 8 = 16640, well away from the mark in row 0. A working
  // copy prints 0.250,0.500,0.750,1.000.
  std::memcpy(back, bytes + (kSize / 2) * layout.Footprint.RowPitch + (kSize / 2) * 8, 8);
  readback->Unmap(0, nullptr);
  // Read after the evaluate, so a fault recorded during the create or the evaluate is included.
  Out("runtime state=%ld fault_stage=%ld", static_cast<long>(qvn::Feature18Runtime.state.load()),
      static_cast<long>(qvn::Feature18Runtime.fault_stage.load()));
  Out("evaluate owner=0x%08X readback=%.3f,%.3f,%.3f,%.3f", static_cast<unsigned>(evaluated), HalfToFloat(back[0]),
      HalfToFloat(back[1]), HalfToFloat(back[2]), HalfToFloat(back[3]));

  // Release: private passes last first, then the owner, then the slot.
  for (uint32_t i = privates; i > 0; --i) {
    // The unsigned counter runs from privates down to 1 and indexes with i - 1, so it never has to
    // pass below 0: three passes release handles 2, 1 and 0.
    const NVSDK_NGX_Result r = qvn::ReleasePrivateFeatureIsolated(handles[i - 1]);
    Out("release private=%u handle=%p result=0x%08X", i, static_cast<void*>(handles[i - 1]), static_cast<unsigned>(r));
  }
  const NVSDK_NGX_Result r = qvn::ReleasePrivateFeatureIsolated(owner);
  Out("release owner handle=%p result=0x%08X", static_cast<void*>(owner), static_cast<unsigned>(r));
  EnterCriticalSection(&qvn::FeaturePairLock);
  // The record is cleared only after the handles have been released, so the slot does not look
  // free while they are still alive.
  if (pair != nullptr) std::memset(pair, 0, sizeof *pair);
  LeaveCriticalSection(&qvn::FeaturePairLock);
  return 0;
}

}  // namespace

// Runs one case and then appends the captured log. Exit codes: 2 when the output file cannot be
// set up, 5 without a device, 6 when the provider cannot be installed, otherwise 0 or what RunPair
// returns.
int main(int argc, char** argv) {
  // probe.out.txt lies beside the program, whatever the working folder.
  wchar_t out_path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, out_path, MAX_PATH);
  // A truncated path makes GetModuleFileNameW return the full buffer size, hence the check that n
  // is below MAX_PATH.
  wchar_t* slash = n != 0 && n < MAX_PATH ? wcsrchr(out_path, L'\\') : nullptr;
  if (slash == nullptr) return 2;
  wcscpy(slash + 1, L"probe.out.txt");
  // Opening for writing empties the file, so lines of an earlier run cannot pass for findings of
  // this one.
  g_out = _wfopen(out_path, L"w");
  if (g_out == nullptr) return 2;
  // A name that matches no case below runs nothing, yet still writes the log and ends with 0.
  const std::string which = argc > 1 ? argv[1] : "ensure";
  const int mode = argc > 2 ? std::atoi(argv[2]) : 1;
  const int layers = argc > 3 ? std::atoi(argv[3]) : 4;
  // All options share the fourth argument, so only one can apply, and mode and layers must be
  // given to reach it. The allocator is swapped before the first Ensure can ask for a map.
  if (argc > 4 && std::strcmp(argv[4], "fail-map") == 0) qvn::Feature18PrivateMapAllocator.store(&NoMap);
  const bool takeover = argc > 4 && std::strcmp(argv[4], "takeover") == 0;
  const bool forwarded = argc > 4 && std::strcmp(argv[4], "forwarded") == 0;
  if (forwarded) g_provider_implementation = L"qvn_ngx_target.dll";
  // The mode is in place before any case calls into the runtime.
  qvn::StoreLiveInt(qvn::LiveSettings.hook_mode, mode);
  int code = 0;
  if (!CreateDevice()) {
    Out("error device");
    code = 5;
  } else if (which == "ensure") {
    Ensure("first", -1);
    Ensure("second", -1);
  } else if (which == "route1" || which == "route1-changed") {
    if (!InstallProviderInSlot0(forwarded ? L"nvngx.dll" : L"nvngx_dlss.dll")) {
      Out("error provider");
      code = 6;
    } else {
      Ensure("first", 0);
      Ensure("again", 0);
      if (which == "route1") {
        // Four Ensures on an unchanged provider: the map and call counts printed next show whether
        // repeated calls pile up maps or capability queries.
        Ensure("third", 0);
        Ensure("fourth", 0);
        OutProviderMaps("bound");
        // Stands between the two map counts, so their difference is what the release gave back to
        // the provider.
        qvn::ReleaseFeature18RuntimeAtDetach();
        OutProviderMaps("detached");
      } else if (NVSDK_NGX_Parameter* bound = qvn::Feature18Runtime.parameters.load()) {
        // Alters the provider's map in place, behind the runtime's back. The first Ensure
        // afterwards meets the change, and the second shows whether the outcome then holds steady.
        bound->SetI("SuperSampling.Available", 0);
        Ensure("after-change", 0);
        Ensure("after-change-again", 0);
      }
    }
  } else if (which == "route1-alias") {
    if (!InstallProviderInSlot0(L"nvngx_dlss.dll", true)) {
      code = 6;
    } else {
      Ensure("first", 0);
      const void* evaluate = reinterpret_cast<void*>(qvn::Feature18Runtime.evaluate.load());
      // Tells which address the runtime bound: the genuine _C export, nothing at all, or something
      // else such as the aliased one.
      Out("evaluate-entry=%s", evaluate == qvn::D3D12ProviderSlots[0].genuine_evaluate_feature_c.load() ? "evaluate_c"
                               : evaluate == nullptr ? "none" : "other");
    }
  } else if (which == "switch") {
    if (!InstallProviderInSlot0()) {
      code = 6;
    } else {
      Ensure("first", 0);
      // The next three attempts each differ from the final switch in one respect: a live graph,
      // another result code, another slot. The count goes back to 0 after the first so that it
      // does not influence the others.
      qvn::NeuralGraphCreationCount.store(1);
      Out("switch live-graph=%d", qvn::SwitchFeature18ToIsolatedRuntime(0, g_list, 0xBAD0000B) ? 1 : 0);
      qvn::NeuralGraphCreationCount.store(0);
      Out("switch other-result=%d", qvn::SwitchFeature18ToIsolatedRuntime(0, g_list, 0xBAD00000) ? 1 : 0);
      Out("switch other-slot=%d", qvn::SwitchFeature18ToIsolatedRuntime(1, g_list, 0xBAD0000B) ? 1 : 0);
      // Shows route, slot and map after the three attempts, as the baseline for the real switch
      // below.
      Ensure("unchanged", 0);
      OutProviderMaps("before-switch");
      Out("switch=%d", qvn::SwitchFeature18ToIsolatedRuntime(0, g_list, 0xBAD0000B) ? 1 : 0);
      Ensure("switched", 0);
      OutProviderMaps("switched");
    }
  } else if (which == "trampoline") {
    // The runtime itself is a hooked provider in slot 0.
    if (!InstallProviderInSlot0(L"nvngx_dlssnr.dll", false, reinterpret_cast<void*>(&PublishedTrampoline))) {
      code = 6;
    } else {
      g_runtime_evaluate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"nvngx_dlssnr.dll"), "NVSDK_NGX_D3D12_EvaluateFeature")));
      // Takes the isolated route although the runtime also sits in slot 0, so the same module is
      // both the hooked provider and the runtime being brought up.
      Ensure("first", -1);
      Out("trampoline=%p", reinterpret_cast<void*>(&PublishedTrampoline));
    }
  } else if (which == "other-device") {
    Ensure("first", -1);
    // A second device and a list of it; Direct3D 12 may hand out the same device again.
    ID3D12Device* other = nullptr;
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    if (SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, Ppv(&other))) &&
        SUCCEEDED(other->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                Ppv(&allocator))) &&
        SUCCEEDED(other->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                           IID_ID3D12GraphicsCommandList, Ppv(&list)))) {
      Out("other-device distinct=%d", other != g_device ? 1 : 0);
      // Calls the runtime directly because Ensure passes g_list, which belongs to the first
      // device. The second call repeats the same list to show whether the answer stays the same.
      Out("other-device ready=%d", qvn::EnsureFeature18Runtime(-1, false, list) ? 1 : 0);
      Out("other-device again ready=%d", qvn::EnsureFeature18Runtime(-1, false, list) ? 1 : 0);
      // Goes back to the first device's list, to show what the calls with the other one left
      // behind.
      Ensure("original", -1);
    }
  } else if (which == "competing") {
    // Latched before the first Ensure, so the module check below shows whether the runtime DLL was
    // loaded despite it.
    qvn::LatchedCompetingProvider.store(2);
    Ensure("first", -1);
    Out("runtime-loaded=%d", GetModuleHandleW(L"nvngx_dlssnr.dll") != nullptr ? 1 : 0);
  } else if (which == "pair") {
    code = RunPair(layers, takeover);
  }
  // The log lines are written after all findings, so their place in the file says nothing about
  // when they were logged relative to a finding.
  for (const std::string& line : qvntest::CapturedLogLines()) Out("log: %s", line.c_str());
  std::fclose(g_out);
  return code;
}
