// A stand-in for the feature-18 runtime nvngx_dlssnr.dll: Init_Ext, CreateFeature,
// EvaluateFeature, ReleaseFeature and PopulateParameters_Impl, scriptable per call and recording
// what each call received. It knows nothing of the add-on's classes: parameters are read and
// written through the raw slots of the NGX parameter interface, as a runtime built elsewhere would.
#include <windows.h>
#include <d3d12.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ngx_abi.h"
#include "testbed/common/fake_script.h"
#include "testbed/common/record_file.h"
#include "testbed/fake_dlssnr/fake_dlssnr_control.h"

namespace {

// ---- Raw parameter slots (the object's first word is its slot table; `this` comes first) ----

using RawSetUI = void (*)(void* self, const char* name, unsigned int value);
using RawSetI = void (*)(void* self, const char* name, int value);
using RawGetPointer = NVSDK_NGX_Result (*)(const void* self, const char* name, void** value);
using RawGetUI = NVSDK_NGX_Result (*)(const void* self, const char* name, unsigned int* value);
using RawGetI = NVSDK_NGX_Result (*)(const void* self, const char* name, int* value);
using RawGetF = NVSDK_NGX_Result (*)(const void* self, const char* name, float* value);

void* Slot(const void* object, int index) { return (*static_cast<void* const* const*>(object))[index]; }

std::string UintText(const void* p, const char* key) {
  unsigned int v = 0;
  if (p == nullptr || reinterpret_cast<RawGetUI>(Slot(p, ngx_slot::kGetUI))(p, key, &v) != NVSDK_NGX_Result_Success) {
    return "-";
  }
  return std::to_string(v);
}
std::string IntText(const void* p, const char* key) {
  int v = 0;
  if (p == nullptr || reinterpret_cast<RawGetI>(Slot(p, ngx_slot::kGetI))(p, key, &v) != NVSDK_NGX_Result_Success) {
    return "-";
  }
  return std::to_string(v);
}
std::string FloatText(const void* p, const char* key) {
  float v = 0;
  if (p == nullptr || reinterpret_cast<RawGetF>(Slot(p, ngx_slot::kGetF))(p, key, &v) != NVSDK_NGX_Result_Success) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}
void* ResourceOf(const void* p, const char* key) {
  void* v = nullptr;
  if (p == nullptr) return nullptr;
  if (reinterpret_cast<RawGetPointer>(Slot(p, ngx_slot::kGetD3d12Resource))(p, key, &v) == NVSDK_NGX_Result_Success &&
      v != nullptr) {
    return v;
  }
  if (reinterpret_cast<RawGetPointer>(Slot(p, ngx_slot::kGetVoidPointer))(p, key, &v) == NVSDK_NGX_Result_Success) {
    return v;
  }
  return nullptr;
}

// ---- Script ----

enum Entry { kInit, kCreate, kEvaluate, kRelease, kPopulate, kEntryCount };
constexpr const char* kEntryNames[kEntryCount] = {"init", "create", "evaluate", "release", "populate"};

struct Rule {
  int entry = 0;
  int nth = 0;
  bool has_result = false;
  uint32_t result = 0;
  bool handle_null = false;
  int handle_repeat = 0;
  uint32_t seh_code = 0;
  bool callback = false;
};

bool ParseAction(std::string_view key, bool has_value, std::string_view value, Rule* rule) {
  if (key == "result") {
    if (!testbed::ParseScriptU32(value, &rule->result)) return false;
    rule->has_result = true;
  } else if (key == "handle" && value == "null") {
    rule->handle_null = true;
  } else if (key == "handle" && value.substr(0, 7) == "repeat:") {
    uint32_t k = 0;
    if (!testbed::ParseScriptU32(value.substr(7), &k) || k == 0) return false;
    rule->handle_repeat = static_cast<int>(k);
  } else if (key == "seh") {
    if (!testbed::ParseScriptU32(value, &rule->seh_code) || rule->seh_code == 0) return false;
  } else if (key == "callback" && !has_value) {
    rule->callback = true;
  } else {
    return false;
  }
  return true;
}

bool ParseScript(std::string_view script, std::vector<Rule>* rules) {
  return testbed::ParseScriptRules(script, kEntryNames, kEntryCount, rules, ParseAction);
}

// ---- State (g_lock is never held across a raise or the callback) ----

CRITICAL_SECTION g_lock;
std::wstring g_module_path;
testbed::RecordFile g_record;
std::vector<Rule> g_rules;
int g_calls[kEntryCount] = {};
std::vector<NVSDK_NGX_Handle*> g_created;  // every handle handed out, in order; never freed
std::vector<NVSDK_NGX_Handle*> g_live;
unsigned int g_next_id = 1;
FakeDlssnrCallback g_callback = nullptr;
void* g_callback_context = nullptr;

class Locked {
 public:
  Locked() { EnterCriticalSection(&g_lock); }
  ~Locked() { LeaveCriticalSection(&g_lock); }
};

Rule RuleFor(int entry, int n) {
  for (const Rule& rule : g_rules)
    if (rule.entry == entry && rule.nth == n) return rule;
  for (const Rule& rule : g_rules)
    if (rule.entry == entry && rule.nth == 0) return rule;
  Rule none;
  none.entry = entry;
  return none;
}

std::string IdOf(const NVSDK_NGX_Handle* handle) {
  for (const NVSDK_NGX_Handle* known : g_created)
    if (known == handle) return std::to_string(known->Id);
  return "-";
}

bool IsLive(const NVSDK_NGX_Handle* handle) {
  for (const NVSDK_NGX_Handle* live : g_live)
    if (live == handle) return true;
  return false;
}

// What a call does after recording itself.
NVSDK_NGX_Result Finish(const Rule& rule, int entry, int n, uint32_t result) {
  if (rule.callback && g_callback != nullptr) g_callback(kEntryNames[entry], n, g_callback_context);
  if (rule.seh_code != 0) RaiseException(rule.seh_code, 0, 0, nullptr);
  return static_cast<NVSDK_NGX_Result>(result);
}

// The small real GPU action of an evaluate: Output := Color.
bool CopyColorToOutput(ID3D12GraphicsCommandList* list, const void* parameters) {
  ID3D12Resource* color = static_cast<ID3D12Resource*>(ResourceOf(parameters, "Color"));
  if (color == nullptr) color = static_cast<ID3D12Resource*>(ResourceOf(parameters, "DLSSNR.Color"));
  ID3D12Resource* output = static_cast<ID3D12Resource*>(ResourceOf(parameters, "Output"));
  if (output == nullptr) output = static_cast<ID3D12Resource*>(ResourceOf(parameters, "DLSSNR.Output"));
  if (list == nullptr || color == nullptr || output == nullptr || color == output) return false;
  D3D12_RESOURCE_BARRIER barriers[2] = {};
  for (int i = 0; i < 2; ++i) {
    barriers[i].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barriers[i].Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barriers[i].Transition.StateBefore = D3D12_RESOURCE_STATE_COMMON;
  }
  barriers[0].Transition.pResource = color;
  barriers[0].Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
  barriers[1].Transition.pResource = output;
  barriers[1].Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
  list->ResourceBarrier(2, barriers);
  list->CopyResource(output, color);
  for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  list->ResourceBarrier(2, barriers);
  return true;
}

}  // namespace

extern "C" {

NVSDK_NGX_Result FakeDlssnrInitExt(unsigned long long app_id, const wchar_t* data_path, ID3D12Device* device,
                                   NVSDK_NGX_Version version, const NVSDK_NGX_Parameter* parameters) {
  Rule rule;
  int n;
  uint32_t result;
  {
    Locked lock;
    n = ++g_calls[kInit];
    rule = RuleFor(kInit, n);
    result = rule.has_result ? rule.result : (device != nullptr ? 1u : 0xBAD00005u);
    std::string path;
    for (const wchar_t* c = data_path; c != nullptr && *c != 0; ++c) path.push_back(*c < 128 ? char(*c) : '?');
    g_record.Write("init n=%d app=0x%llX path=%s device=%p version=0x%X params=%p result=0x%08X", n, app_id,
                   path.c_str(), static_cast<void*>(device), static_cast<unsigned>(version),
                   static_cast<const void*>(parameters), result);
  }
  return Finish(rule, kInit, n, result);
}

NVSDK_NGX_Result FakeDlssnrCreateFeature(ID3D12GraphicsCommandList* list, NVSDK_NGX_Feature feature,
                                         NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  Rule rule;
  int n;
  uint32_t result;
  {
    Locked lock;
    n = ++g_calls[kCreate];
    rule = RuleFor(kCreate, n);
    result = rule.has_result ? rule.result : (out_handle != nullptr ? 1u : 0xBAD00005u);
    NVSDK_NGX_Handle* handed = nullptr;
    if (out_handle != nullptr && rule.seh_code == 0) {
      if (rule.handle_null) {
        *out_handle = nullptr;
      } else if (rule.handle_repeat > 0 && static_cast<size_t>(rule.handle_repeat) <= g_created.size()) {
        handed = g_created[rule.handle_repeat - 1];
        *out_handle = handed;
      } else if (result == 1u) {
        handed = new NVSDK_NGX_Handle{g_next_id++};
        g_created.push_back(handed);
        g_live.push_back(handed);
        *out_handle = handed;
      }
    }
    const void* p = parameters;
    g_record.Write(
        "create n=%d feature=%d handle=%p id=%s result=0x%08X contract=%sx%s out=%sx%s nr=%sx%s input=%sx%s "
        "output=%sx%s upscaling=%s ratio=%s scale=%s quality=%s tuning=preset:%s style:%s intensity:%s tone:%s "
        "structure:%s skin:%s automask:%s uicorrection:%s",
        n, static_cast<int>(feature), static_cast<void*>(handed), IdOf(handed).c_str(), result,
        UintText(p, "Width").c_str(), UintText(p, "Height").c_str(), UintText(p, "OutWidth").c_str(),
        UintText(p, "OutHeight").c_str(), UintText(p, "DLSSNR.Width").c_str(), UintText(p, "DLSSNR.Height").c_str(),
        UintText(p, "DLSSNR.InputWidth").c_str(), UintText(p, "DLSSNR.InputHeight").c_str(),
        UintText(p, "DLSSNR.OutputWidth").c_str(), UintText(p, "DLSSNR.OutputHeight").c_str(),
        IntText(p, "DLSSNR.Upscaling").c_str(), FloatText(p, "DLSSNR.ScalingRatio").c_str(),
        FloatText(p, "DLSSNR.Scale").c_str(), UintText(p, "PerfQualityValue").c_str(),
        UintText(p, "DLSSNR.Hint.Render.Preset").c_str(), UintText(p, "DLSSNR.Style").c_str(),
        FloatText(p, "DLSSNR.Intensity").c_str(), FloatText(p, "DLSSNR.LocalToneStrength").c_str(),
        FloatText(p, "DLSSNR.LocalStructureStrength").c_str(), FloatText(p, "DLSSNR.SkinStructureStrength").c_str(),
        UintText(p, "DLSSNR.UseAutoMask").c_str(), UintText(p, "DLSSNR.UICorrection").c_str());
  }
  (void)list;
  return Finish(rule, kCreate, n, result);
}

NVSDK_NGX_Result FakeDlssnrEvaluateFeature(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Handle* handle,
                                           const NVSDK_NGX_Parameter* parameters,
                                           PFN_NVSDK_NGX_ProgressCallback callback) {
  Rule rule;
  int n;
  uint32_t result;
  {
    Locked lock;
    n = ++g_calls[kEvaluate];
    rule = RuleFor(kEvaluate, n);
    const bool live = IsLive(handle);
    result = rule.has_result ? rule.result : (live ? 1u : 0xBAD00004u);
    bool copied = false;
    if (result == 1u && rule.seh_code == 0) copied = CopyColorToOutput(list, parameters);
    g_record.Write("evaluate n=%d handle=%p id=%s known=%d result=0x%08X copy=%s preset=%s intensity=%s", n,
                   static_cast<const void*>(handle), IdOf(handle).c_str(), live ? 1 : 0, result,
                   copied ? "Color->Output" : "none", UintText(parameters, "DLSSNR.Hint.Render.Preset").c_str(),
                   FloatText(parameters, "DLSSNR.Intensity").c_str());
  }
  (void)callback;
  return Finish(rule, kEvaluate, n, result);
}

NVSDK_NGX_Result FakeDlssnrReleaseFeature(NVSDK_NGX_Handle* handle) {
  Rule rule;
  int n;
  uint32_t result;
  {
    Locked lock;
    n = ++g_calls[kRelease];
    rule = RuleFor(kRelease, n);
    const bool live = IsLive(handle);
    result = rule.has_result ? rule.result : (live ? 1u : 0xBAD00004u);
    if (live && result == 1u && rule.seh_code == 0) std::erase(g_live, handle);
    g_record.Write("release n=%d handle=%p id=%s known=%d result=0x%08X live_after=%zu", n,
                   static_cast<void*>(handle), IdOf(handle).c_str(), live ? 1 : 0, result, g_live.size());
  }
  return Finish(rule, kRelease, n, result);
}

NVSDK_NGX_Result FakeDlssnrPopulateParameters(NVSDK_NGX_Parameter* parameters) {
  Rule rule;
  int n;
  uint32_t result;
  {
    Locked lock;
    n = ++g_calls[kPopulate];
    rule = RuleFor(kPopulate, n);
    result = rule.has_result ? rule.result : (parameters != nullptr ? 1u : 0xBAD00005u);
    if (parameters != nullptr && result == 1u && rule.seh_code == 0) {
      reinterpret_cast<RawSetI>(Slot(parameters, ngx_slot::kSetI))(parameters, "DLSSNR.Available", 1);
      reinterpret_cast<RawSetUI>(Slot(parameters, ngx_slot::kSetUI))(parameters, "DLSSNR.MaxWidth", 7680);
      reinterpret_cast<RawSetUI>(Slot(parameters, ngx_slot::kSetUI))(parameters, "DLSSNR.MaxHeight", 4320);
    }
    g_record.Write("populate n=%d params=%p result=0x%08X", n, static_cast<void*>(parameters), result);
  }
  return Finish(rule, kPopulate, n, result);
}

int FakeDlssnr_SetScript(const char* script) {
  std::vector<Rule> rules;
  const bool ok = ParseScript(script ? script : "", &rules);
  Locked lock;
  g_rules = ok ? std::move(rules) : std::vector<Rule>();
  for (int& count : g_calls) count = 0;
  g_record.Write("script source=call rules=%zu%s", g_rules.size(), ok ? "" : " error=parse");
  return ok ? 1 : 0;
}

void FakeDlssnr_SetRecordFile(const wchar_t* path) {
  Locked lock;
  g_record.SetPath(path);
}

int FakeDlssnr_CallCount(const char* entry) {
  Locked lock;
  for (int i = 0; i < kEntryCount; ++i)
    if (entry != nullptr && std::strcmp(entry, kEntryNames[i]) == 0) return g_calls[i];
  return -1;
}

void FakeDlssnr_SetCallback(FakeDlssnrCallback callback, void* context) {
  Locked lock;
  g_callback = callback;
  g_callback_context = context;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    InitializeCriticalSection(&g_lock);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    g_module_path.assign(path, n < MAX_PATH ? n : 0);
    g_record.SetPath((g_module_path + L".record.txt").c_str());
    g_record.Write("load name=nvngx_dlssnr.dll");
    HANDLE file = CreateFileW((g_module_path + L".script.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      std::string text;
      char buffer[4096];
      DWORD read = 0;
      while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
      CloseHandle(file);
      std::vector<Rule> rules;
      if (ParseScript(text, &rules)) {
        g_rules = std::move(rules);
        g_record.Write("script source=file rules=%zu", g_rules.size());
      } else {
        g_record.Write("script source=file error=parse");
      }
    }
  }
  return TRUE;
}

}  // extern "C"
