// A stand-in for an NGX provider module: the Direct3D 12 create, evaluate, release and
// parameter entries of an NGX runtime, scriptable per call (result, handle, last-error value, a
// structured exception, a C++ throw) and recording every call it receives.
//
// The entries are defined under internal names; each provider variant's .def file decides under
// which NGX names (if any) they are exported, so one source serves the whole provider family.
// The fake is built with sibling calls off, so every entry is a full function with its own
// prologue that an inline hook can patch without reaching into a neighbour.
#include <windows.h>
#include <d3d12.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ngx_abi.h"
#include "testbed/common/fake_script.h"
#include "testbed/common/record_file.h"
#include "testbed/fake_ngx/fake_ngx_control.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The provider's own parameter object
// ---------------------------------------------------------------------------------------------

enum class ValueType { kPointer, kD3d12, kD3d11, kInt, kUint, kDouble, kFloat, kUll };

struct Value {
  ValueType type;
  union {
    void* pointer;
    int i;
    unsigned int ui;
    double d;
    float f;
    unsigned long long ull;
  };
};

// Time spent inside the parameter objects' methods by callers in one module (the module a
// benchmark measures; FakeNgx_TimeParameterCallsFrom). A call is timed only when its return
// address lies in that module, so the calls the provider makes itself (its genuine evaluate
// reading its inputs) stay out of the figure. Timing changes nothing the methods answer.
std::atomic<uintptr_t> g_timed_begin{0}, g_timed_end{0};
std::atomic<long long> g_parameter_ticks{0};
std::atomic<long long> g_parameter_calls{0};

// Lives for one method call: from its construction to its destruction (after the method's
// result is made) the ticks count as the parameter object's own work.
class ParameterCallTimer {
 public:
  explicit ParameterCallTimer(const void* return_address) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(return_address);
    timed_ = a >= g_timed_begin.load(std::memory_order_relaxed) && a < g_timed_end.load(std::memory_order_relaxed);
    if (timed_) QueryPerformanceCounter(&start_);
  }
  ~ParameterCallTimer() {
    if (!timed_) return;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&end);
    g_parameter_ticks.fetch_add(end.QuadPart - start_.QuadPart, std::memory_order_relaxed);
    g_parameter_calls.fetch_add(1, std::memory_order_relaxed);
  }
  ParameterCallTimer(const ParameterCallTimer&) = delete;
  ParameterCallTimer& operator=(const ParameterCallTimer&) = delete;

 private:
  bool timed_ = false;
  LARGE_INTEGER start_{};
};

// Every method is kept out of line: its return address must be its caller's, not the caller of
// a function it was inlined into.
#define QVN_FAKE_PARAMETER_METHOD __attribute__((noinline))
#define QVN_TIME_PARAMETER_CALL ParameterCallTimer timer(__builtin_return_address(0))

// Stores each value under its name with the type it was set with; a getter finds a value only
// when it was set with the getter's own type.
class FakeParameter final : public NVSDK_NGX_Parameter {
 public:
  QVN_FAKE_PARAMETER_METHOD void SetVoidPointer(const char* name, void* value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kPointer).pointer = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetD3d12Resource(const char* name, ID3D12Resource* value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kD3d12).pointer = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetD3d11Resource(const char* name, ID3D11Resource* value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kD3d11).pointer = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetI(const char* name, int value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kInt).i = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetUI(const char* name, unsigned int value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kUint).ui = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetD(const char* name, double value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kDouble).d = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetF(const char* name, float value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kFloat).f = value;
  }
  QVN_FAKE_PARAMETER_METHOD void SetULL(const char* name, unsigned long long value) override {
    QVN_TIME_PARAMETER_CALL;
    Put(name, ValueType::kUll).ull = value;
  }

  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetVoidPointer(const char* name, void** value) const override {
    QVN_TIME_PARAMETER_CALL;
    return Take(name, ValueType::kPointer, value, &Value::pointer);
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetD3d12Resource(const char* name,
                                                              ID3D12Resource** value) const override {
    QVN_TIME_PARAMETER_CALL;
    const Value* found = Find(name, ValueType::kD3d12);
    if (found == nullptr || value == nullptr) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    *value = static_cast<ID3D12Resource*>(found->pointer);
    return NVSDK_NGX_Result_Success;
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetD3d11Resource(const char* name,
                                                              ID3D11Resource** value) const override {
    QVN_TIME_PARAMETER_CALL;
    const Value* found = Find(name, ValueType::kD3d11);
    if (found == nullptr || value == nullptr) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    *value = static_cast<ID3D11Resource*>(found->pointer);
    return NVSDK_NGX_Result_Success;
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetI(const char* name, int* value) const override {
    QVN_TIME_PARAMETER_CALL;
    return Take(name, ValueType::kInt, value, &Value::i);
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetUI(const char* name, unsigned int* value) const override {
    QVN_TIME_PARAMETER_CALL;
    return Take(name, ValueType::kUint, value, &Value::ui);
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetD(const char* name, double* value) const override {
    QVN_TIME_PARAMETER_CALL;
    return Take(name, ValueType::kDouble, value, &Value::d);
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetF(const char* name, float* value) const override {
    QVN_TIME_PARAMETER_CALL;
    return Take(name, ValueType::kFloat, value, &Value::f);
  }
  QVN_FAKE_PARAMETER_METHOD NVSDK_NGX_Result GetULL(const char* name, unsigned long long* value) const override {
    QVN_TIME_PARAMETER_CALL;
    return Take(name, ValueType::kUll, value, &Value::ull);
  }
  QVN_FAKE_PARAMETER_METHOD void Reset() override {
    QVN_TIME_PARAMETER_CALL;
    values_.clear();
  }

  ~FakeParameter() = default;

 private:
  Value& Put(const char* name, ValueType type) {
    Value& value = values_[name ? name : ""];
    value.type = type;
    value.ull = 0;
    return value;
  }
  const Value* Find(const char* name, ValueType type) const {
    if (name == nullptr) return nullptr;
    auto it = values_.find(name);
    return it == values_.end() || it->second.type != type ? nullptr : &it->second;
  }
  template <typename T>
  NVSDK_NGX_Result Take(const char* name, ValueType type, T* out, T Value::*member) const {
    const Value* found = Find(name, type);
    if (found == nullptr || out == nullptr) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    *out = found->*member;
    return NVSDK_NGX_Result_Success;
  }

  std::map<std::string, Value> values_;
};

#undef QVN_TIME_PARAMETER_CALL
#undef QVN_FAKE_PARAMETER_METHOD

// ---------------------------------------------------------------------------------------------
// Script
// ---------------------------------------------------------------------------------------------

enum Entry { kCreate, kEvaluate, kEvaluateC, kRelease, kCapability, kAllocate, kDestroy, kEntryCount };
constexpr const char* kEntryNames[kEntryCount] = {"create",     "evaluate", "evaluate_c", "release",
                                                  "capability", "allocate", "destroy"};

int EntryIndex(std::string_view name) {
  for (int i = 0; i < kEntryCount; ++i)
    if (name == kEntryNames[i]) return i;
  return -1;
}

struct Rule {
  int entry = 0;
  int nth = 0;  // 0: any call
  bool has_result = false;
  uint32_t result = 0;
  enum { kHandleDefault, kHandleId, kHandleNull, kHandleReuse } handle_mode = kHandleDefault;
  uint32_t handle_id = 0;
  bool has_last_error = false;
  uint32_t last_error = 0;
  uint32_t seh_code = 0;
  bool cxx_throw = false;
  bool null_object = false;
  int nest_feature = -1;  // create: the feature a create issued from inside this one asks for
  bool block = false;     // release: wait for FakeNgx_UnblockRelease before returning
};

bool ParseAction(std::string_view key, bool has_value, std::string_view value, Rule* rule) {
  if (key == "result") {
    if (!testbed::ParseScriptU32(value, &rule->result)) return false;
    rule->has_result = true;
  } else if (key == "handle") {
    if (value == "null") {
      rule->handle_mode = Rule::kHandleNull;
    } else if (value == "reuse") {
      rule->handle_mode = Rule::kHandleReuse;
    } else {
      if (!testbed::ParseScriptU32(value, &rule->handle_id)) return false;
      rule->handle_mode = Rule::kHandleId;
    }
  } else if (key == "lasterror") {
    if (!testbed::ParseScriptU32(value, &rule->last_error)) return false;
    rule->has_last_error = true;
  } else if (key == "seh") {
    if (!testbed::ParseScriptU32(value, &rule->seh_code) || rule->seh_code == 0) return false;
  } else if (key == "throw" && !has_value) {
    rule->cxx_throw = true;
  } else if (key == "null" && !has_value) {
    rule->null_object = true;
  } else if (key == "nest") {
    uint32_t feature = 0;
    if (!testbed::ParseScriptU32(value, &feature)) return false;
    rule->nest_feature = static_cast<int>(feature);
  } else if (key == "block" && !has_value) {
    rule->block = true;
  } else {
    return false;
  }
  return true;
}

bool ParseScript(std::string_view script, std::vector<Rule>* rules) {
  return testbed::ParseScriptRules(script, kEntryNames, kEntryCount, rules, ParseAction);
}

// ---------------------------------------------------------------------------------------------
// Provider state (guarded by g_lock; the lock is never held across a raise or a throw)
// ---------------------------------------------------------------------------------------------

CRITICAL_SECTION g_lock;
std::wstring g_module_path;
testbed::RecordFile g_record;
std::vector<Rule> g_rules;
int g_calls[kEntryCount] = {};
std::vector<NVSDK_NGX_Handle*> g_live_handles;
std::vector<NVSDK_NGX_Handle*> g_released_handles;  // kept, never freed: a late use stays readable
// Every parameter map handed out and not yet destroyed (AllocateParameters and
// GetCapabilityParameters both create a new one per call; the caller owns it).
std::set<const NVSDK_NGX_Parameter*> g_objects;
unsigned int g_next_handle_id = 1;
HANDLE g_release_blocked = nullptr;  // set while a blocking release waits
HANDLE g_release_unblock = nullptr;
HMODULE g_self = nullptr;
thread_local bool t_in_nested_create = false;

class Locked {
 public:
  Locked() { EnterCriticalSection(&g_lock); }
  ~Locked() { LeaveCriticalSection(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// The rule for the n-th call of an entry: a numbered rule first, else the first general one.
Rule RuleFor(int entry, int n) {
  for (const Rule& rule : g_rules)
    if (rule.entry == entry && rule.nth == n) return rule;
  for (const Rule& rule : g_rules)
    if (rule.entry == entry && rule.nth == 0) return rule;
  Rule none;
  none.entry = entry;
  return none;
}

std::string CallerName(const void* return_address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = L"";
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(return_address), &module) ||
      GetModuleFileNameW(module, path, MAX_PATH) == 0) {
    return "unknown";
  }
  const wchar_t* slash = std::wcsrchr(path, L'\\');
  std::wstring name = slash ? slash + 1 : path;
  return std::string(name.begin(), name.end());
}

std::string FileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return std::string(name.begin(), name.end());
}

bool IsLive(const NVSDK_NGX_Handle* handle) {
  for (const NVSDK_NGX_Handle* live : g_live_handles)
    if (live == handle) return true;
  return false;
}

std::string HandleId(const NVSDK_NGX_Handle* handle) {
  for (const NVSDK_NGX_Handle* known : g_live_handles)
    if (known == handle) return std::to_string(known->Id);
  for (const NVSDK_NGX_Handle* known : g_released_handles)
    if (known == handle) return std::to_string(known->Id);
  return "-";
}

// Parameter values as the provider reads them through the object's interface ("-" when absent).
std::string ReadUint(const NVSDK_NGX_Parameter* p, const char* key) {
  unsigned int value = 0;
  return p && p->GetUI(key, &value) == NVSDK_NGX_Result_Success ? std::to_string(value) : "-";
}
std::string ReadInt(const NVSDK_NGX_Parameter* p, const char* key) {
  int value = 0;
  return p && p->GetI(key, &value) == NVSDK_NGX_Result_Success ? std::to_string(value) : "-";
}
std::string ReadFloat(const NVSDK_NGX_Parameter* p, const char* key) {
  float value = 0;
  if (!p || p->GetF(key, &value) != NVSDK_NGX_Result_Success) return "-";
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof(text), value);
  return error == std::errc() ? std::string(text, end) : "?";
}
std::string ReadResource(const NVSDK_NGX_Parameter* p, const char* key) {
  ID3D12Resource* value = nullptr;
  if (!p || p->GetD3d12Resource(key, &value) != NVSDK_NGX_Result_Success) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%p", static_cast<void*>(value));
  return text;
}

// What a call does after it has recorded itself: return, raise or throw.
struct Outcome {
  uint32_t result;
  DWORD last_error;
  uint32_t seh_code;
  bool cxx_throw;
};

NVSDK_NGX_Result Finish(const Outcome& outcome) {
  SetLastError(outcome.last_error);
  if (outcome.seh_code != 0) RaiseException(outcome.seh_code, 0, 0, nullptr);
  if (outcome.cxx_throw) throw std::runtime_error("fake NGX provider threw");
  return static_cast<NVSDK_NGX_Result>(outcome.result);
}

Outcome Decide(const Rule& rule, uint32_t default_result, DWORD last_error_in) {
  return Outcome{rule.has_result ? rule.result : default_result,
                 rule.has_last_error ? static_cast<DWORD>(rule.last_error) : last_error_in, rule.seh_code,
                 rule.cxx_throw};
}

const char* Raising(const Outcome& outcome, char* buffer, size_t size) {
  if (outcome.seh_code != 0) {
    std::snprintf(buffer, size, " raise=0x%08X", outcome.seh_code);
  } else if (outcome.cxx_throw) {
    std::snprintf(buffer, size, " throw=1");
  } else {
    buffer[0] = '\0';
  }
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// The entries
// ---------------------------------------------------------------------------------------------

// A create issued from inside a create, back through the provider's exported entry (the one a
// hook patches), as a runtime that creates a helper feature of its own does.
void NestedCreate(ID3D12GraphicsCommandList* command_list, int feature, NVSDK_NGX_Parameter* parameters) {
  auto entry = reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(
      GetProcAddress(g_self, "NVSDK_NGX_D3D12_CreateFeature"));
  if (entry == nullptr) return;
  NVSDK_NGX_Handle* inner = nullptr;
  t_in_nested_create = true;
  const NVSDK_NGX_Result result = entry(command_list, static_cast<NVSDK_NGX_Feature>(feature), parameters, &inner);
  t_in_nested_create = false;
  Locked lock;
  g_record.Write("create-nested feature=%d result=0x%08X handle=%p id=%s", feature, static_cast<unsigned>(result),
                 static_cast<void*>(inner), inner ? std::to_string(inner->Id).c_str() : "-");
}

NVSDK_NGX_Result CreateFeatureBody(const char* tag, const void* caller, ID3D12GraphicsCommandList* command_list,
                                   NVSDK_NGX_Feature feature, NVSDK_NGX_Parameter* parameters,
                                   NVSDK_NGX_Handle** out_handle) {
  const DWORD last_error_in = GetLastError();
  Outcome outcome;
  int nest_feature = -1;
  {
    Locked lock;
    const int n = ++g_calls[kCreate];
    const Rule rule = RuleFor(kCreate, n);
    const bool scripted_failure = rule.has_result && rule.result != NVSDK_NGX_Result_Success;
    outcome = Decide(rule, out_handle ? NVSDK_NGX_Result_Success : NVSDK_NGX_Result_FAIL_InvalidParameter,
                     last_error_in);
    NVSDK_NGX_Handle* handed_out = nullptr;
    bool wrote = false;
    if (!t_in_nested_create) nest_feature = rule.nest_feature;
    if (out_handle != nullptr && outcome.seh_code == 0 && !outcome.cxx_throw) {
      if (rule.handle_mode == Rule::kHandleNull) {
        *out_handle = nullptr;
        wrote = true;
      } else if (rule.handle_mode == Rule::kHandleReuse && !g_released_handles.empty()) {
        // The memory of the last released handle comes back as a new feature.
        handed_out = g_released_handles.back();
        g_released_handles.pop_back();
        handed_out->Id = g_next_handle_id++;
        g_live_handles.push_back(handed_out);
        *out_handle = handed_out;
        wrote = true;
      } else if (rule.handle_mode == Rule::kHandleId || !scripted_failure) {
        handed_out = new NVSDK_NGX_Handle{rule.handle_mode == Rule::kHandleId ? rule.handle_id : g_next_handle_id++};
        g_live_handles.push_back(handed_out);
        *out_handle = handed_out;
        wrote = true;
      }
    }
    char raising[32];
    g_record.Write(
        "%s n=%d caller=%s cmdlist=%p feature=%d params=%p out=%p Width=%s Height=%s OutWidth=%s OutHeight=%s "
        "PerfQualityValue=%s Flags=%s result=0x%08X handle=%p id=%s wrote=%d lasterror_in=%lu lasterror=%lu%s",
        tag, n, CallerName(caller).c_str(), static_cast<void*>(command_list), static_cast<int>(feature),
        static_cast<void*>(parameters), static_cast<void*>(out_handle), ReadUint(parameters, "Width").c_str(),
        ReadUint(parameters, "Height").c_str(), ReadUint(parameters, "OutWidth").c_str(),
        ReadUint(parameters, "OutHeight").c_str(), ReadInt(parameters, "PerfQualityValue").c_str(),
        ReadInt(parameters, "DLSS.Feature.Create.Flags").c_str(), outcome.result, static_cast<void*>(handed_out),
        handed_out ? std::to_string(handed_out->Id).c_str() : "-", wrote ? 1 : 0, last_error_in,
        outcome.last_error, Raising(outcome, raising, sizeof(raising)));
  }
  if (nest_feature >= 0) NestedCreate(command_list, nest_feature, parameters);
  return Finish(outcome);
}

// ---- The genuine output of a super-resolution evaluate ----
//
// A successful evaluate with a command list, "Color" and "Output" (each read as an ID3D12Resource,
// else as a void pointer) of one format, Texture2D both, records a nearest-neighbour upscale of
// Color's active subrect into the whole of Output: the subrect starts at
// "DLSS.Input.Color.Subrect.Base.X"/".Y" (0 when absent) and is "DLSS.Render.Subrect.Dimensions.
// Width" x ".Height" large (both present and non-zero; otherwise the rest of Color from the base),
// it must lie inside Color and Output must be at least as large; each Output texel (x, y) gets
// Color (bx + x * cw / ow, by + y * ch / oh). It is made of copies only (no shader): the columns into an
// intermediate of Output's width and Color's height, then its rows into Output. Color is expected
// in NON_PIXEL_SHADER_RESOURCE and Output in UNORDERED_ACCESS, as an evaluate is handed them, and
// both are left so. The intermediate is the provider's own, one per device, size and format, kept
// for the process's life (the GPU may still read it after a release).
struct Intermediate {
  ID3D12Device* device;
  UINT width, height;
  DXGI_FORMAT format;
  ID3D12Resource* texture;  // in COPY_DEST between evaluates
};
std::vector<Intermediate> g_intermediates;

ID3D12Resource* IntermediateFor(ID3D12Device* device, UINT width, UINT height, DXGI_FORMAT format) {
  for (const Intermediate& known : g_intermediates)
    if (known.device == device && known.width == width && known.height == height && known.format == format) {
      return known.texture;
    }
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  ID3D12Resource* made = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                             nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&made)))) {
    return nullptr;
  }
  g_intermediates.push_back({device, width, height, format, made});
  return made;
}

ID3D12Resource* ResourceParameter(const NVSDK_NGX_Parameter* p, const char* key) {
  ID3D12Resource* value = nullptr;
  if (p == nullptr) return nullptr;
  if (p->GetD3d12Resource(key, &value) == NVSDK_NGX_Result_Success && value != nullptr) return value;
  void* pointer = nullptr;
  return p->GetVoidPointer(key, &pointer) == NVSDK_NGX_Result_Success ? static_cast<ID3D12Resource*>(pointer)
                                                                        : nullptr;
}

void Transition(D3D12_RESOURCE_BARRIER* b, ID3D12Resource* r, D3D12_RESOURCE_STATES before,
                D3D12_RESOURCE_STATES after) {
  *b = {};
  b->Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b->Transition.pResource = r;
  b->Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  b->Transition.StateBefore = before;
  b->Transition.StateAfter = after;
}

void CopyBox(ID3D12GraphicsCommandList* list, ID3D12Resource* dst, UINT x, UINT y, ID3D12Resource* src,
             const D3D12_BOX& box) {
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = dst;
  to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = src;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  list->CopyTextureRegion(&to, x, y, 0, &from, &box);
}

// An unsigned parameter, or `otherwise` when the object has none.
unsigned UintParameter(const NVSDK_NGX_Parameter* p, const char* key, unsigned otherwise) {
  unsigned value = 0;
  return p != nullptr && p->GetUI(key, &value) == NVSDK_NGX_Result_Success ? value : otherwise;
}

// "<cw>x<ch>-><ow>x<oh>" ("<cw>x<ch>+<bx>,<by>-><ow>x<oh>" for a subrect not at the origin) when
// the upscale was recorded, else "none".
std::string RecordUpscale(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Parameter* parameters) {
  ID3D12Resource* color = ResourceParameter(parameters, "Color");
  ID3D12Resource* output = ResourceParameter(parameters, "Output");
  if (list == nullptr || color == nullptr || output == nullptr || color == output) return "none";
  D3D12_RESOURCE_DESC in;
  D3D12_RESOURCE_DESC out;
  color->GetDesc(&in);
  output->GetDesc(&out);
  if (in.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || out.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D ||
      in.Format != out.Format || in.Width == 0 || in.Height == 0 || in.Width > 16384 || out.Width > 16384 ||
      out.Height > 16384) {
    return "none";
  }
  const uint64_t bx = UintParameter(parameters, "DLSS.Input.Color.Subrect.Base.X", 0);
  const uint64_t by = UintParameter(parameters, "DLSS.Input.Color.Subrect.Base.Y", 0);
  if (bx >= in.Width || by >= in.Height) return "none";
  uint64_t rw = UintParameter(parameters, "DLSS.Render.Subrect.Dimensions.Width", 0);
  uint64_t rh = UintParameter(parameters, "DLSS.Render.Subrect.Dimensions.Height", 0);
  if (rw == 0 || rh == 0) rw = in.Width - bx, rh = in.Height - by;
  if (bx + rw > in.Width || by + rh > in.Height || out.Width < rw || out.Height < rh) return "none";
  const UINT cw = static_cast<UINT>(rw), ch = static_cast<UINT>(rh);
  const UINT ow = static_cast<UINT>(out.Width), oh = out.Height;
  ID3D12Device* device = nullptr;
  if (FAILED(list->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device))) || device == nullptr) {
    return "none";
  }
  ID3D12Resource* middle = IntermediateFor(device, ow, ch, out.Format);
  device->Release();
  if (middle == nullptr) return "none";
  D3D12_RESOURCE_BARRIER b[2];
  Transition(&b[0], color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(&b[1], output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  list->ResourceBarrier(2, b);
  for (UINT x = 0; x < ow; ++x) {
    const UINT sx = static_cast<UINT>(bx + uint64_t{x} * cw / ow);
    CopyBox(list, middle, x, 0, color, D3D12_BOX{sx, static_cast<UINT>(by), 0, sx + 1, static_cast<UINT>(by) + ch, 1});
  }
  Transition(&b[0], middle, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  list->ResourceBarrier(1, b);
  for (UINT y = 0; y < oh; ++y) {
    const UINT sy = static_cast<UINT>(uint64_t{y} * ch / oh);
    CopyBox(list, output, 0, y, middle, D3D12_BOX{0, sy, 0, ow, sy + 1, 1});
  }
  Transition(&b[0], middle, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  Transition(&b[1], color, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  list->ResourceBarrier(2, b);
  Transition(&b[0], output, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  list->ResourceBarrier(1, b);
  const std::string base = bx != 0 || by != 0 ? "+" + std::to_string(bx) + "," + std::to_string(by) : "";
  return std::to_string(cw) + "x" + std::to_string(ch) + base + "->" + std::to_string(ow) + "x" + std::to_string(oh);
}

// Performance-counter ticks spent inside the evaluate entries (FakeNgx_EvaluateTicks).
std::atomic<long long> g_evaluate_ticks{0};

// Set by FakeNgx_SetBareEvaluate: evaluates return at once, for benchmarks of what the hooks add.
std::atomic<int> g_bare_evaluate{0};

NVSDK_NGX_Result EvaluateBody(int entry, const void* caller, ID3D12GraphicsCommandList* command_list,
                              const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                              const void* callback) {
  if (g_bare_evaluate.load(std::memory_order_relaxed) != 0) return NVSDK_NGX_Result_Success;
  const DWORD last_error_in = GetLastError();
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  Outcome outcome;
  {
    Locked lock;
    const int n = ++g_calls[entry];
    const bool live = handle != nullptr && IsLive(handle);
    outcome = Decide(RuleFor(entry, n),
                     handle == nullptr ? NVSDK_NGX_Result_FAIL_InvalidParameter
                     : live            ? NVSDK_NGX_Result_Success
                                       : NVSDK_NGX_Result_FAIL_FeatureNotFound,
                     last_error_in);
    const bool succeeds = outcome.result == NVSDK_NGX_Result_Success && outcome.seh_code == 0 && !outcome.cxx_throw;
    const std::string upscale = succeeds && live ? RecordUpscale(command_list, parameters) : "none";
    char raising[32];
    g_record.Write(
        "%s n=%d caller=%s cmdlist=%p handle=%p id=%s known=%d params=%p Color=%s Output=%s Depth=%s "
        "MotionVectors=%s Jitter.Offset.X=%s Jitter.Offset.Y=%s Reset=%s callback=%p result=0x%08X "
        "lasterror_in=%lu lasterror=%lu upscale=%s%s",
        kEntryNames[entry], n, CallerName(caller).c_str(), static_cast<void*>(command_list),
        static_cast<const void*>(handle), HandleId(handle).c_str(), live ? 1 : 0,
        static_cast<const void*>(parameters), ReadResource(parameters, "Color").c_str(),
        ReadResource(parameters, "Output").c_str(), ReadResource(parameters, "Depth").c_str(),
        ReadResource(parameters, "MotionVectors").c_str(), ReadFloat(parameters, "Jitter.Offset.X").c_str(),
        ReadFloat(parameters, "Jitter.Offset.Y").c_str(), ReadInt(parameters, "Reset").c_str(), callback,
        outcome.result, last_error_in, outcome.last_error, upscale.c_str(), Raising(outcome, raising, sizeof(raising)));
  }
  LARGE_INTEGER end;
  QueryPerformanceCounter(&end);
  g_evaluate_ticks.fetch_add(end.QuadPart - start.QuadPart);
  return Finish(outcome);
}

NVSDK_NGX_Result ReleaseBody(const void* caller, NVSDK_NGX_Handle* handle) {
  const DWORD last_error_in = GetLastError();
  Outcome outcome;
  bool block = false;
  {
    Locked lock;
    const int n = ++g_calls[kRelease];
    const bool live = handle != nullptr && IsLive(handle);
    const Rule rule = RuleFor(kRelease, n);
    block = rule.block;
    outcome = Decide(rule,
                     handle == nullptr ? NVSDK_NGX_Result_FAIL_InvalidParameter
                     : live            ? NVSDK_NGX_Result_Success
                                       : NVSDK_NGX_Result_FAIL_FeatureNotFound,
                     last_error_in);
    const std::string id = HandleId(handle);
    if (live && outcome.result == NVSDK_NGX_Result_Success && outcome.seh_code == 0 && !outcome.cxx_throw) {
      std::erase(g_live_handles, handle);
      g_released_handles.push_back(handle);
    }
    char raising[32];
    g_record.Write("release n=%d caller=%s handle=%p id=%s known=%d result=0x%08X lasterror_in=%lu lasterror=%lu%s",
                   n, CallerName(caller).c_str(), static_cast<void*>(handle), id.c_str(), live ? 1 : 0,
                   outcome.result, last_error_in, outcome.last_error, Raising(outcome, raising, sizeof(raising)));
  }
  if (block) {
    // Held inside the genuine release (the handle already retired) until the game lets it go.
    SetEvent(g_release_blocked);
    WaitForSingleObject(g_release_unblock, 30000);
    ResetEvent(g_release_unblock);
  }
  return Finish(outcome);
}

NVSDK_NGX_Result NewParameterBody(int entry, const void* caller, NVSDK_NGX_Parameter** out) {
  const DWORD last_error_in = GetLastError();
  Outcome outcome;
  {
    Locked lock;
    const int n = ++g_calls[entry];
    const Rule rule = RuleFor(entry, n);
    outcome = Decide(rule, out ? NVSDK_NGX_Result_Success : NVSDK_NGX_Result_FAIL_InvalidParameter, last_error_in);
    FakeParameter* object = nullptr;
    const bool succeeds = outcome.result == NVSDK_NGX_Result_Success && outcome.seh_code == 0 && !outcome.cxx_throw;
    if (out != nullptr && succeeds) {
      if (!rule.null_object) {
        // A new map on every call, owned by the caller until DestroyParameters.
        object = new FakeParameter();
        if (entry == kCapability) {
          object->SetI("SuperSampling.Available", 1);
          object->SetI("SuperSamplingDenoising.Available", 1);
        }
        g_objects.insert(object);
      }
      *out = object;
    }
    char raising[32];
    g_record.Write("%s n=%d caller=%s out=%p object=%p live=%zu result=0x%08X lasterror_in=%lu lasterror=%lu%s",
                   kEntryNames[entry], n, CallerName(caller).c_str(), static_cast<void*>(out),
                   static_cast<void*>(object), g_objects.size(), outcome.result, last_error_in,
                   outcome.last_error, Raising(outcome, raising, sizeof(raising)));
  }
  return Finish(outcome);
}

NVSDK_NGX_Result DestroyParameterBody(const void* caller, NVSDK_NGX_Parameter* parameters) {
  const DWORD last_error_in = GetLastError();
  Outcome outcome;
  {
    Locked lock;
    const int n = ++g_calls[kDestroy];
    const bool ours = parameters != nullptr && g_objects.count(parameters) != 0;
    outcome = Decide(RuleFor(kDestroy, n), ours ? NVSDK_NGX_Result_Success : NVSDK_NGX_Result_FAIL_InvalidParameter,
                     last_error_in);
    if (ours && outcome.result == NVSDK_NGX_Result_Success && outcome.seh_code == 0 && !outcome.cxx_throw) {
      g_objects.erase(parameters);
      delete static_cast<FakeParameter*>(parameters);
    }
    char raising[32];
    g_record.Write(
        "destroy n=%d caller=%s object=%p known=%d live=%zu result=0x%08X lasterror_in=%lu lasterror=%lu%s", n,
        CallerName(caller).c_str(), static_cast<void*>(parameters), ours ? 1 : 0, g_objects.size(), outcome.result,
        last_error_in, outcome.last_error, Raising(outcome, raising, sizeof(raising)));
  }
  return Finish(outcome);
}

void LoadScriptFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  std::vector<Rule> rules;
  if (ParseScript(text, &rules)) {
    g_rules = std::move(rules);
    g_record.Write("script source=file rules=%zu", g_rules.size());
  } else {
    g_record.Write("script source=file error=parse");
  }
}

}  // namespace

// Internal entry names; the .def files export them under the NGX names.
extern "C" {

// Writable data that one variant exports under an entry name.
unsigned char FakeNgxDataBlob[64] = {0xC3};

NVSDK_NGX_Result FakeNgxCreateFeature(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                      NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  return CreateFeatureBody("create", __builtin_return_address(0), command_list, feature, parameters, out_handle);
}

// A second CreateFeature implementation, exported by the variant whose export table names
// CreateFeature twice.
NVSDK_NGX_Result FakeNgxCreateFeatureDuplicate(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                               NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  return CreateFeatureBody("create-duplicate", __builtin_return_address(0), command_list, feature, parameters,
                           out_handle);
}

NVSDK_NGX_Result FakeNgxEvaluateFeature(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                        const NVSDK_NGX_Parameter* parameters,
                                        PFN_NVSDK_NGX_ProgressCallback callback) {
  return EvaluateBody(kEvaluate, __builtin_return_address(0), command_list, handle, parameters,
                      reinterpret_cast<const void*>(callback));
}

NVSDK_NGX_Result FakeNgxEvaluateFeatureC(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                         const NVSDK_NGX_Parameter* parameters,
                                         PFN_NVSDK_NGX_ProgressCallback_C callback) {
  return EvaluateBody(kEvaluateC, __builtin_return_address(0), command_list, handle, parameters,
                      reinterpret_cast<const void*>(callback));
}

NVSDK_NGX_Result FakeNgxReleaseFeature(NVSDK_NGX_Handle* handle) {
  return ReleaseBody(__builtin_return_address(0), handle);
}

NVSDK_NGX_Result FakeNgxGetCapabilityParameters(NVSDK_NGX_Parameter** out_parameters) {
  return NewParameterBody(kCapability, __builtin_return_address(0), out_parameters);
}

NVSDK_NGX_Result FakeNgxAllocateParameters(NVSDK_NGX_Parameter** out_parameters) {
  return NewParameterBody(kAllocate, __builtin_return_address(0), out_parameters);
}

NVSDK_NGX_Result FakeNgxDestroyParameters(NVSDK_NGX_Parameter* parameters) {
  return DestroyParameterBody(__builtin_return_address(0), parameters);
}

int FakeNgx_SetScript(const char* script) {
  std::vector<Rule> rules;
  const bool ok = ParseScript(script ? script : "", &rules);
  Locked lock;
  g_rules = ok ? std::move(rules) : std::vector<Rule>();
  for (int& count : g_calls) count = 0;
  g_record.Write("script source=call rules=%zu%s", g_rules.size(), ok ? "" : " error=parse");
  return ok ? 1 : 0;
}

void FakeNgx_SetBareEvaluate(int bare) { g_bare_evaluate.store(bare != 0 ? 1 : 0); }

void FakeNgx_SetRecordFile(const wchar_t* path) {
  Locked lock;
  g_record.SetPath(path);
}

int FakeNgx_CallCount(const char* entry) {
  const int index = entry ? EntryIndex(entry) : -1;
  if (index < 0) return -1;
  Locked lock;
  return g_calls[index];
}

int FakeNgx_WaitBlockedRelease(unsigned int timeout_ms) {
  const bool blocked = WaitForSingleObject(g_release_blocked, timeout_ms) == WAIT_OBJECT_0;
  if (blocked) ResetEvent(g_release_blocked);
  return blocked ? 1 : 0;
}

void FakeNgx_UnblockRelease() { SetEvent(g_release_unblock); }

long long FakeNgx_EvaluateTicks() { return g_evaluate_ticks.load(); }

void FakeNgx_TimeParameterCallsFrom(const void* begin, const void* end) {
  g_timed_begin.store(0, std::memory_order_relaxed);
  g_timed_end.store(reinterpret_cast<uintptr_t>(end), std::memory_order_relaxed);
  g_timed_begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
}

long long FakeNgx_ParameterTicks() { return g_parameter_ticks.load(std::memory_order_relaxed); }

long long FakeNgx_ParameterCalls() { return g_parameter_calls.load(std::memory_order_relaxed); }

int FakeNgx_LiveParameterMaps() {
  Locked lock;
  return static_cast<int>(g_objects.size());
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    InitializeCriticalSection(&g_lock);
    g_self = instance;
    g_release_blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_release_unblock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    g_module_path.assign(path, n < MAX_PATH ? n : 0);
    g_record.SetPath((g_module_path + L".record.txt").c_str());
    g_record.Write("load name=%s", FileName(g_module_path).c_str());
    LoadScriptFile(g_module_path + L".script.txt");
  }
  return TRUE;
}

}  // extern "C"
