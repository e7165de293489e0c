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
volatile LONG64 g_evaluate_ticks = 0;  // performance-counter ticks spent inside the evaluates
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

// ---- The GPU action of an evaluate ----
//
// Input is the resource under "DLSSNR.Color", else "Color"; output the one under "DLSSNR.Output",
// else "Output": the feature's own keys first, as the program binds them per pass, the generic
// aliases only when the object has no feature key. Over the region the two have in common, output
// := input, except that row 0 is shifted right by one pixel and output (0, 0) gets this evaluate's
// mark (R = the handle's id, G = this runtime's evaluate number n, both modulo 2048 and exact in
// FP16; B = 0, A = 1). Row 0 of a chain's final output therefore reads the marks of the passes that
// built it, newest first, followed by the colour row 0 of the first pass's input: a pass that read
// anything but its predecessor's output drops every mark before its own. Inputs are expected in
// NON_PIXEL_SHADER_RESOURCE and the output in UNORDERED_ACCESS, as an evaluate is handed them, and
// are left so. Marks go into FP16 RGBA outputs only (other formats get a plain copy, "mark=none").
// Mark pixels come from one upload buffer per device with kMarkSlots slots used in turn, so no
// more than that many evaluates may be recorded before the first of them executes.
//
// On an FP16 output of at least 64x64 the evaluate also leaves a mark a person can see: a
// kRectSize square at (kRectOrigin + kRectStride * k, kRectOrigin), k being the handle's place in
// this runtime's creation order (0 for its first handle, typically the owner A, then B, C, D),
// filled with (I, I, I, 1), I the pass's "DLSSNR.Intensity" (1 when absent, clamped to 0..64),
// so a scaled pass shows as a dimmer square. A square that would not fit is left out ("rect=none").

constexpr UINT kMarkSlots = 1024;
constexpr UINT kMarkSlotBytes = 8 * D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;  // the mark, then the square
constexpr UINT kRectSize = 12;
constexpr UINT kRectOrigin = 16;
constexpr UINT kRectStride = 24;
constexpr UINT kRectOffset = D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;  // in the slot, after the mark pixel
static_assert(kRectOffset + kRectSize * D3D12_TEXTURE_DATA_PITCH_ALIGNMENT <= kMarkSlotBytes);

struct MarkRing {
  ID3D12Device* device;
  ID3D12Resource* buffer;
  uint8_t* bytes;
};
std::vector<MarkRing> g_mark_rings;  // never freed: the GPU may still read them

// A small integer (0..2047) as an FP16 value.
uint16_t HalfOfInteger(unsigned v) {
  v %= 2048;
  if (v == 0) return 0;
  int e = 0;
  while ((v >> (e + 1)) != 0) ++e;
  return static_cast<uint16_t>(((e + 15) << 10) | ((v << (10 - e)) & 0x3FF));
}

// A float in 0..64 as an FP16 value (round to nearest, ties up; enough for the marks).
uint16_t HalfOfFloat(float f) {
  if (!(f > 0.0f)) return 0;
  if (f > 64.0f) f = 64.0f;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const int e = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if (e <= 0) return 0;  // below the normal range: nothing a person sees
  const uint32_t mantissa = (bits & 0x7FFFFF) + 0x1000;  // round the 13 dropped bits
  return static_cast<uint16_t>((static_cast<uint32_t>(e) << 10) + (mantissa >> 13));
}

uint8_t* MarkSlot(ID3D12Device* device, unsigned n, ID3D12Resource** buffer, UINT64* offset) {
  MarkRing* ring = nullptr;
  for (MarkRing& known : g_mark_rings)
    if (known.device == device) ring = &known;
  if (ring == nullptr) {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = UINT64{kMarkSlots} * kMarkSlotBytes;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource* made = nullptr;
    void* bytes = nullptr;
    if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ,
                                               nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&made)))) {
      return nullptr;
    }
    if (FAILED(made->Map(0, nullptr, &bytes))) {
      made->Release();
      return nullptr;
    }
    g_mark_rings.push_back({device, made, static_cast<uint8_t*>(bytes)});
    ring = &g_mark_rings.back();
  }
  *buffer = ring->buffer;
  *offset = UINT64{n % kMarkSlots} * kMarkSlotBytes;
  return ring->bytes + *offset;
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

struct EvaluateCopy {
  const char* color_key = nullptr;
  const char* output_key = nullptr;
  bool copied = false;
  bool marked = false;
  bool rect = false;
  UINT rect_x = 0;
};

EvaluateCopy CopyInputToOutput(ID3D12GraphicsCommandList* list, const void* parameters, unsigned id, unsigned n,
                               int order, float intensity) {
  EvaluateCopy done;
  ID3D12Resource* color = static_cast<ID3D12Resource*>(ResourceOf(parameters, "DLSSNR.Color"));
  done.color_key = "DLSSNR.Color";
  if (color == nullptr) {
    color = static_cast<ID3D12Resource*>(ResourceOf(parameters, "Color"));
    done.color_key = color != nullptr ? "Color" : nullptr;
  }
  ID3D12Resource* output = static_cast<ID3D12Resource*>(ResourceOf(parameters, "DLSSNR.Output"));
  done.output_key = "DLSSNR.Output";
  if (output == nullptr) {
    output = static_cast<ID3D12Resource*>(ResourceOf(parameters, "Output"));
    done.output_key = output != nullptr ? "Output" : nullptr;
  }
  if (list == nullptr || color == nullptr || output == nullptr || color == output) return done;
  D3D12_RESOURCE_DESC in_desc;
  D3D12_RESOURCE_DESC out_desc;
  color->GetDesc(&in_desc);
  output->GetDesc(&out_desc);
  if (in_desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || out_desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D ||
      in_desc.Format != out_desc.Format) {
    return done;
  }
  const UINT w = static_cast<UINT>(in_desc.Width < out_desc.Width ? in_desc.Width : out_desc.Width);
  const UINT h = in_desc.Height < out_desc.Height ? in_desc.Height : out_desc.Height;
  ID3D12Resource* mark_buffer = nullptr;
  UINT64 mark_offset = 0;
  if (out_desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
    ID3D12Device* device = nullptr;
    if (SUCCEEDED(list->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device))) && device != nullptr) {
      uint8_t* slot = MarkSlot(device, n, &mark_buffer, &mark_offset);
      device->Release();
      if (slot != nullptr) {
        const uint16_t pixel[4] = {HalfOfInteger(id), HalfOfInteger(n), 0, 0x3C00};
        std::memcpy(slot, pixel, sizeof pixel);
        const UINT64 x = kRectOrigin + UINT64{kRectStride} * static_cast<UINT64>(order < 0 ? 0 : order);
        if (order >= 0 && w >= 64 && h >= 64 && x + kRectSize <= w && kRectOrigin + kRectSize <= h) {
          const uint16_t v = HalfOfFloat(intensity);
          const uint16_t fill[4] = {v, v, v, 0x3C00};
          for (UINT row = 0; row < kRectSize; ++row)
            for (UINT col = 0; col < kRectSize; ++col)
              std::memcpy(slot + kRectOffset + row * D3D12_TEXTURE_DATA_PITCH_ALIGNMENT + col * 8, fill, 8);
          done.rect = true;
          done.rect_x = static_cast<UINT>(x);
        }
      }
    }
  }
  D3D12_RESOURCE_BARRIER barriers[2] = {};
  for (D3D12_RESOURCE_BARRIER& b : barriers) {
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  }
  barriers[0].Transition.pResource = color;
  barriers[0].Transition.StateBefore = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  barriers[0].Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
  barriers[1].Transition.pResource = output;
  barriers[1].Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  barriers[1].Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
  list->ResourceBarrier(2, barriers);
  if (h > 1) CopyBox(list, output, 0, 1, color, D3D12_BOX{0, 1, 0, w, h, 1});
  if (mark_buffer == nullptr) {
    CopyBox(list, output, 0, 0, color, D3D12_BOX{0, 0, 0, w, 1, 1});
  } else {
    if (w > 1) CopyBox(list, output, 1, 0, color, D3D12_BOX{0, 0, 0, w - 1, 1, 1});
    D3D12_TEXTURE_COPY_LOCATION to{};
    to.pResource = output;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION from{};
    from.pResource = mark_buffer;
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint.Offset = mark_offset;
    from.PlacedFootprint.Footprint = {DXGI_FORMAT_R16G16B16A16_FLOAT, 1, 1, 1, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    done.marked = true;
    if (done.rect) {
      from.PlacedFootprint.Offset = mark_offset + kRectOffset;
      from.PlacedFootprint.Footprint = {DXGI_FORMAT_R16G16B16A16_FLOAT, kRectSize, kRectSize, 1,
                                        D3D12_TEXTURE_DATA_PITCH_ALIGNMENT};
      list->CopyTextureRegion(&to, done.rect_x, kRectOrigin, 0, &from, nullptr);
    }
  }
  for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  list->ResourceBarrier(2, barriers);
  done.copied = true;
  return done;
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
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  Rule rule;
  int n;
  uint32_t result;
  {
    Locked lock;
    n = ++g_calls[kEvaluate];
    rule = RuleFor(kEvaluate, n);
    const bool live = IsLive(handle);
    result = rule.has_result ? rule.result : (live ? 1u : 0xBAD00004u);
    EvaluateCopy copy;
    const unsigned id = live ? handle->Id : 0;  // a handle this runtime never made is not read
    int order = -1;
    for (size_t i = 0; i < g_created.size(); ++i)
      if (g_created[i] == handle) order = static_cast<int>(i);
    float intensity = 1.0f;
    if (parameters != nullptr &&
        reinterpret_cast<RawGetF>(Slot(parameters, ngx_slot::kGetF))(parameters, "DLSSNR.Intensity", &intensity) !=
            NVSDK_NGX_Result_Success) {
      intensity = 1.0f;
    }
    if (result == 1u && rule.seh_code == 0) {
      copy = CopyInputToOutput(list, parameters, id, static_cast<unsigned>(n), order, intensity);
    }
    std::string copied = "none";
    if (copy.copied) copied = std::string(copy.color_key) + "->" + copy.output_key;
    const std::string mark =
        copy.marked ? std::to_string(id % 2048) + "," + std::to_string(n % 2048) : std::string("none");
    char rect[48] = "none";
    if (copy.rect) std::snprintf(rect, sizeof rect, "%u,%u", copy.rect_x, kRectOrigin);
    g_record.Write("evaluate n=%d handle=%p id=%s known=%d result=0x%08X copy=%s mark=%s rect=%s preset=%s intensity=%s",
                   n, static_cast<const void*>(handle), IdOf(handle).c_str(), live ? 1 : 0, result, copied.c_str(),
                   mark.c_str(), rect, UintText(parameters, "DLSSNR.Hint.Render.Preset").c_str(),
                   FloatText(parameters, "DLSSNR.Intensity").c_str());
  }
  (void)callback;
  LARGE_INTEGER end;
  QueryPerformanceCounter(&end);
  InterlockedExchangeAdd64(&g_evaluate_ticks, end.QuadPart - start.QuadPart);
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

long long FakeDlssnr_EvaluateTicks() { return InterlockedCompareExchange64(&g_evaluate_ticks, 0, 0); }

int FakeDlssnr_LiveHandles() {
  Locked lock;
  return static_cast<int>(g_live.size());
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
