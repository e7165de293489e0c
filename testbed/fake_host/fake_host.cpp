// A stand-in for the post-processing host: the eight exported host functions, an ImGui table of
// version 19250, add-on loading and event dispatch, with every call recorded for the tests.
#include <windows.h>
// The RPC headers before d3d12.h (it asks for a newer rpcndr.h than mingw's otherwise); this file
// defines the Direct3D 12 interface ids it uses.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_addon_abi.h"
#include "platform/imgui_table_19250.h"
#include "testbed/common/record_file.h"
#include "testbed/fake_host/fake_host_control.h"
#include "testbed/fake_host/fake_objects.h"

namespace {

using namespace hostabi;

// Set once in DllMain. Passed to the add-on as the second argument of AddonInit and AddonUninit,
// and compared in registration so that the host cannot register itself as an add-on.
HMODULE g_self = nullptr;
bool g_accept_registration = true;
// Guards the add-on, event and overlay lists, the queued clicks, the open headers and the key
// arrays of g_runtime. Callbacks run after it is released, on a copy of the list taken under it.
CRITICAL_SECTION g_lock;

// One callback for one event id. The same triple may be stored several times: registration does
// not look for duplicates, and unregistering removes one entry per call.
struct Registration {
  void* module;
  uint32_t event;
  void* callback;
};
std::vector<void*> g_addons;          // registered add-on modules
std::vector<Registration> g_events;   // in registration order
struct Overlay {
  void* module;
  std::string title;
  pfn_draw_overlay callback;
};
std::vector<Overlay> g_overlays;
// The module FakeHost_LoadAddon loaded last. Being loaded is separate from being registered: a
// module enters g_addons only by calling ReShadeRegisterAddon itself.
HMODULE g_loaded_addon = nullptr;

// One past the highest event id this host knows. As with the real host, a registration at or
// above it is taken without complaint and its callback is never called. The default is a host
// that raises finish_present (100); an older host stops at 100.
uint32_t g_event_max = 101;

// Filled at process attach and handed out by pointer, not copied, so an entry nulled later is also
// null for an add-on that already holds the table.
void* g_imgui_table[imgui::kTableEntries];

// Gives the file name of the module that contains an address, which may be a module handle or a
// function inside it. Stays "?" when the address belongs to no loaded module.
std::string ModuleName(const void* address) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = "?";
  // FROM_ADDRESS makes the string argument a plain address, and UNCHANGED_REFCOUNT takes no
  // reference, so there is nothing to free here and the lookup cannot keep an add-on loaded.
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<const char*>(address), &module)) {
    GetModuleFileNameA(module, path, sizeof(path));
  }
  // Keeps only what follows the last backslash: "C:\\t\\a.dll" gives "a.dll". A path without one
  // is returned whole.
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

testbed::RecordFile g_record;

// Entries of the table answer neutrally, except those that draw: they record what is drawn
// ("imgui ..." lines) and answer as a window of the configured size would. A label queued by
// FakeHost_ClickImGuiItem makes the next Button or Checkbox drawn with it answer "clicked" once;
// on a CollapsingHeader the click toggles it (closed at first) as a user's click would.
// The three ImVec2 getters use the out-pointer form the host's compiler uses for them.
uintptr_t NeutralEntry() { return 0; }
// Answer to both the window size and the free content region. It is 0x0 until
// FakeHost_SetImGuiRegion is called.
imgui::ImVec2 g_imgui_region{0, 0};
// Clicks not yet taken, oldest first. One stays queued over any number of frames until an item
// with a matching label is drawn.
std::vector<std::string> g_imgui_clicks;
std::vector<std::string> g_open_headers;  // collapsing headers a click opened (a second click closes)

imgui::ImVec2* Vec2Getter(imgui::ImVec2* out) {
  out->x = 0;
  out->y = 0;
  return out;
}
// Serves two table entries, GetWindowSize and GetContentRegionAvail, so a window here has no
// padding between its size and its usable area.
imgui::ImVec2* RegionGetter(imgui::ImVec2* out) {
  *out = g_imgui_region;
  return out;
}
float FontSizeEntry() { return 13.0f; }
// Float getters need their own entry: a float comes back in a different register from an integer,
// so the zero of NeutralEntry would not reach the caller.
float ZeroFloatEntry() { return 0.0f; }

// Looks for the oldest queued click that fits the label and uses it up. Queueing the same label
// twice therefore answers two draws. A null label counts as an empty one.
bool TakeImGuiClick(const char* label) {
  const std::string name = label ? label : "";
  EnterCriticalSection(&g_lock);
  bool clicked = false;
  for (std::size_t i = 0; i < g_imgui_clicks.size() && !clicked; ++i) {
    const std::string& wanted = g_imgui_clicks[i];
    // A label that starts with "##" has no visible text, so it can also be clicked by the rest of
    // its name: a queued "mode" fits both "mode" and "##mode". A queued "##mode" fits only
    // "##mode".
    if (wanted == name || (name.rfind("##", 0) == 0 && wanted == name.substr(2))) {
      // The erase makes `wanted` a dangling reference. That is harmless only because `clicked`
      // ends the loop before it is read again.
      g_imgui_clicks.erase(g_imgui_clicks.begin() + static_cast<std::ptrdiff_t>(i));
      clicked = true;
    }
  }
  LeaveCriticalSection(&g_lock);
  return clicked;
}

// Expands a printf format for the record. Text beyond 2047 characters is cut off, and a null
// format or a formatting error gives an empty string. The argument list is used up and must not be
// read again by the caller.
std::string FormatV(const char* format, va_list args) {
  char text[2048];
  if (format == nullptr || std::vsnprintf(text, sizeof text, format, args) < 0) return "";
  return text;
}

// Answers true, meaning the child is visible, so the add-on goes on to draw its contents and they
// reach the record.
bool ImGuiBeginChild(const char* id, const imgui::ImVec2&, int, int) {
  g_record.Write("imgui begin_child id=%s", id ? id : "(null)");
  return true;
}
void ImGuiEndChild() { g_record.Write("imgui end_child"); }
// `end` points one past the last character, as in ImGui. When it is null the text runs to its
// terminating zero. A null text leaves no line in the record.
void ImGuiTextUnformatted(const char* text, const char* end) {
  if (text == nullptr) return;
  g_record.Write("imgui text=%s", (end ? std::string(text, end) : std::string(text)).c_str());
}
// The colour is dropped: coloured, wrapped, plain and separator text all leave the same "imgui
// text=" line.
void ImGuiTextColoredV(const imgui::ImVec4&, const char* format, va_list args) {
  g_record.Write("imgui text=%s", FormatV(format, args).c_str());
}
void ImGuiTextWrappedV(const char* format, va_list args) {
  g_record.Write("imgui text=%s", FormatV(format, args).c_str());
}
void ImGuiSeparatorText(const char* label) { g_record.Write("imgui text=%s", label ? label : ""); }
bool ImGuiButton(const char* label, const imgui::ImVec2&) {
  const bool clicked = TakeImGuiClick(label);
  g_record.Write("imgui button label=%s clicked=%d", label ? label : "(null)", clicked);
  return clicked;
}
// The value is flipped before the line is written, so the record shows the state after the click:
// value=0 with a click is recorded as value=1 clicked=1.
bool ImGuiCheckbox(const char* label, bool* value) {
  const bool clicked = TakeImGuiClick(label);
  if (clicked) *value = !*value;
  g_record.Write("imgui checkbox label=%s value=%d clicked=%d", label ? label : "(null)", *value, clicked);
  return clicked;
}
// Never reports a change and leaves *current alone, so a selection cannot be changed through this
// table. FakeHost_ClickImGuiItem has no effect on a combo.
bool ImGuiCombo(const char* label, int* current, const char* const[], int count, int) {
  g_record.Write("imgui combo label=%s current=%d items=%d", label ? label : "(null)", *current, count);
  return false;
}
// A header is open while its label is in g_open_headers, so its state lasts over frames and is
// shared by headers with equal labels.
bool ImGuiCollapsingHeader(const char* label, int) {
  g_record.Write("imgui header label=%s", label ? label : "(null)");
  const std::string name = label ? label : "";
  const bool clicked = TakeImGuiClick(label);
  EnterCriticalSection(&g_lock);
  // `open` holds the state before this click. The loop stops at the first match, so the erase
  // below cannot disturb further iteration.
  bool open = false;
  for (std::size_t i = 0; i < g_open_headers.size() && !open; ++i) {
    if (g_open_headers[i] != name) continue;
    open = true;
    if (clicked) g_open_headers.erase(g_open_headers.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (clicked && !open) g_open_headers.push_back(name);
  LeaveCriticalSection(&g_lock);
  // The state after the click: closed and clicked gives true, open and clicked gives false, and
  // without a click the old state is returned.
  return clicked != open;
}

// Every slot gets the neutral entry first and the real ones are set over it, so an add-on calling
// a function not listed here gets zero rather than jumping through a null pointer.
void BuildImGuiTable() {
  for (void*& entry : g_imgui_table) entry = reinterpret_cast<void*>(&NeutralEntry);
  // The offsets are in bytes, so they are divided by the pointer size: with 8-byte pointers,
  // offset 16 is slot 2. The casts to the PFN types below make the compiler reject a function
  // whose signature differs from the table's.
  auto set = [](std::size_t off, auto fn) { g_imgui_table[off / sizeof(void*)] = reinterpret_cast<void*>(fn); };
  set(imgui::offset::GetWindowPos, &Vec2Getter);
  set(imgui::offset::GetWindowSize, &RegionGetter);
  set(imgui::offset::GetContentRegionAvail, &RegionGetter);
  set(imgui::offset::GetFontSize, &FontSizeEntry);
  set(imgui::offset::GetCursorPosX, &ZeroFloatEntry);
  set(imgui::offset::BeginChild, static_cast<imgui::PFN_BeginChild>(&ImGuiBeginChild));
  set(imgui::offset::EndChild, static_cast<imgui::PFN_EndChild>(&ImGuiEndChild));
  set(imgui::offset::TextUnformatted, static_cast<imgui::PFN_TextUnformatted>(&ImGuiTextUnformatted));
  set(imgui::offset::TextColoredV, static_cast<imgui::PFN_TextColoredV>(&ImGuiTextColoredV));
  set(imgui::offset::TextWrappedV, static_cast<imgui::PFN_TextWrappedV>(&ImGuiTextWrappedV));
  set(imgui::offset::SeparatorText, static_cast<imgui::PFN_SeparatorText>(&ImGuiSeparatorText));
  set(imgui::offset::Button, static_cast<imgui::PFN_Button>(&ImGuiButton));
  set(imgui::offset::Checkbox, static_cast<imgui::PFN_Checkbox>(&ImGuiCheckbox));
  set(imgui::offset::Combo, static_cast<imgui::PFN_Combo>(&ImGuiCombo));
  set(imgui::offset::CollapsingHeader, static_cast<imgui::PFN_CollapsingHeader>(&ImGuiCollapsingHeader));
}

fakehost::FakeDevice g_device;
fakehost::FakeCommandList g_immediate_list;
fakehost::FakeCommandList g_list;  // the command list of the command-list events
fakehost::FakeCommandQueue g_queue;
fakehost::FakeEffectRuntime g_runtime;

// The immediate command list of the host's queue: the host's own allocator, list and fence on
// the game's device and queue.
struct ImmediateList {
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  // Last fence value signalled. It starts at 0 like the fence itself, so the first flush signals
  // and waits for 1.
  UINT64 value = 0;
} g_immediate;

// Submits what was recorded on the immediate list, waits for the GPU and opens the list again.
// Each step runs only if the one before succeeded, and the first failing code is what the record
// shows.
void FlushImmediate(const fakehost::FakeCommandQueue* queue) {
  auto* native = reinterpret_cast<ID3D12CommandQueue*>(queue->native);
  // Without a native queue or a created list there is nothing to submit, and no record line is
  // written.
  if (native == nullptr || g_immediate.list == nullptr) return;
  HRESULT hr = g_immediate.list->Close();
  if (SUCCEEDED(hr)) {
    ID3D12CommandList* lists[] = {g_immediate.list};
    native->ExecuteCommandLists(1, lists);
    hr = native->Signal(g_immediate.fence, ++g_immediate.value);
  }
  // The event is needed only when the GPU has not reached the value yet. The wait ends after 20
  // seconds and then counts as E_FAIL, so a hung GPU shows in the record instead of blocking the
  // test forever.
  if (SUCCEEDED(hr) && g_immediate.fence->GetCompletedValue() < g_immediate.value) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = g_immediate.fence->SetEventOnCompletion(g_immediate.value, event);
    if (SUCCEEDED(hr) && WaitForSingleObject(event, 20000) != WAIT_OBJECT_0) hr = E_FAIL;
    CloseHandle(event);
  }
  // An allocator may be reset only once the GPU has finished the commands stored in it, hence the
  // wait before. The list is reset after it and is then open for recording again.
  if (SUCCEEDED(hr)) hr = g_immediate.allocator->Reset();
  if (SUCCEEDED(hr)) hr = g_immediate.list->Reset(g_immediate.allocator, nullptr);
  g_record.Write("flush_immediate_command_list hr=0x%08lX", static_cast<unsigned long>(hr));
}

// Links the fake objects to each other. Their native handles stay unset here and come later
// through the FakeHost_SetNative functions and FakeHost_CreateImmediateCommandList.
void BuildWorld() {
  g_immediate_list.owner = &g_device;
  g_list.owner = &g_device;
  g_queue.owner = &g_device;
  g_queue.immediate = &g_immediate_list;
  g_queue.on_flush = &FlushImmediate;
  g_runtime.owner = &g_device;
  g_runtime.queue = &g_queue;
}

// Calls every callback registered for `event`, in registration order.
template <typename Fn, typename... Args>
int Dispatch(addon_event event, Args... args) {
  EnterCriticalSection(&g_lock);
  // Callbacks may register or unregister while they run, which would invalidate iterators into
  // g_events. With the copy, such a change takes effect from the next event on: one removed during
  // this pass is still called in it.
  std::vector<Registration> snapshot = g_events;
  LeaveCriticalSection(&g_lock);
  int called = 0;
  const uint32_t id = static_cast<uint32_t>(event);
  for (const Registration& r : snapshot) {
    // The limit is tested again here because FakeHost_SetEventMax may have lowered it since
    // registration. With a maximum of 100, a finish_present callback (100) accepted earlier is
    // skipped.
    if (r.event != id || id >= g_event_max) continue;
    reinterpret_cast<Fn>(r.callback)(args...);
    ++called;
  }
  return called;
}

// The description the host gives of a back buffer: one 2D texture of one layer, mip and sample.
resource_desc BackBufferDesc(uint32_t width, uint32_t height, format fmt) {
  resource_desc desc{};
  desc.type = resource_type::texture_2d;
  desc.texture.width = width;
  desc.texture.height = height;
  desc.texture.depth_or_layers = 1;
  desc.texture.levels = 1;
  desc.texture.fmt = fmt;
  desc.texture.samples = 1;
  return desc;
}

}  // namespace

extern "C" {

// ---- host exports ----------------------------------------------------------------------------

__declspec(dllexport) bool ReShadeRegisterAddon(void* addon_module, uint32_t api_version) {
  EnterCriticalSection(&g_lock);
  bool already = false;
  for (void* m : g_addons) already |= m == addon_module;
  const bool accept = g_accept_registration && addon_module != nullptr && addon_module != g_self && !already &&
                      api_version == kAddonApiVersion;
  if (accept) g_addons.push_back(addon_module);
  LeaveCriticalSection(&g_lock);
  g_record.Write("register_addon module=%s version=%u result=%d", ModuleName(addon_module).c_str(), api_version, accept);
  return accept;
}

__declspec(dllexport) void ReShadeUnregisterAddon(void* addon_module) {
  EnterCriticalSection(&g_lock);
  for (std::size_t i = 0; i < g_addons.size(); ++i) {
    if (g_addons[i] == addon_module) {
      g_addons.erase(g_addons.begin() + i);
      break;
    }
  }
  // The host drops every event and overlay callback of the module with it.
  std::vector<Registration> kept;
  for (const Registration& r : g_events)
    if (r.module != addon_module) kept.push_back(r);
  g_events = kept;
  std::vector<Overlay> kept_overlays;
  for (const Overlay& o : g_overlays)
    if (o.module != addon_module) kept_overlays.push_back(o);
  g_overlays = kept_overlays;
  LeaveCriticalSection(&g_lock);
  g_record.Write("unregister_addon module=%s", ModuleName(addon_module).c_str());
}

// The add-on must be registered first: a call from an unknown module, or with an id at or above
// g_event_max, is dropped. The caller gets no sign of it; only kept=0 in the record tells.
__declspec(dllexport) void ReShadeRegisterEventForAddon(void* addon_module, uint32_t event_id, void* callback) {
  EnterCriticalSection(&g_lock);
  bool known = false;
  for (void* m : g_addons) known |= m == addon_module;
  const bool kept = known && event_id < g_event_max;
  if (kept) g_events.push_back({addon_module, event_id, callback});
  LeaveCriticalSection(&g_lock);
  g_record.Write("register_event id=%u callback=%p owner=%s kept=%d", event_id, callback, ModuleName(callback).c_str(),
                 kept);
}

__declspec(dllexport) void ReShadeUnregisterEventForAddon(void* addon_module, uint32_t event_id, void* callback) {
  EnterCriticalSection(&g_lock);
  for (std::size_t i = 0; i < g_events.size(); ++i) {
    // Module, id and callback must all match. Only the first match goes, so a callback registered
    // twice still runs once per event afterwards.
    if (g_events[i].module == addon_module && g_events[i].event == event_id && g_events[i].callback == callback) {
      g_events.erase(g_events.begin() + i);
      break;
    }
  }
  LeaveCriticalSection(&g_lock);
  g_record.Write("unregister_event id=%u callback=%p", event_id, callback);
}

__declspec(dllexport) void ReShadeRegisterOverlayForAddon(void* addon_module, const char* title,
                                                          pfn_draw_overlay callback) {
  EnterCriticalSection(&g_lock);
  g_overlays.push_back({addon_module, title ? title : "", callback});
  LeaveCriticalSection(&g_lock);
  g_record.Write("register_overlay title=%s callback=%p", title ? title : "(null)", reinterpret_cast<void*>(callback));
}

__declspec(dllexport) void ReShadeUnregisterOverlayForAddon(void* addon_module, const char* title,
                                                            pfn_draw_overlay callback) {
  EnterCriticalSection(&g_lock);
  for (std::size_t i = 0; i < g_overlays.size(); ++i) {
    // Matched by module and callback. The title takes no part in the match and is only recorded.
    if (g_overlays[i].module == addon_module && g_overlays[i].callback == callback) {
      g_overlays.erase(g_overlays.begin() + i);
      break;
    }
  }
  LeaveCriticalSection(&g_lock);
  g_record.Write("unregister_overlay title=%s callback=%p", title ? title : "(null)", reinterpret_cast<void*>(callback));
}

// Serves the table for exactly one ImGui version and answers null for any other, since the layout
// of the table depends on the version.
__declspec(dllexport) const void* ReShadeGetImGuiFunctionTable(uint32_t imgui_version) {
  const bool served = imgui_version == kImGuiVersion;
  g_record.Write("get_imgui_table version=%u result=%d", imgui_version, served);
  return served ? g_imgui_table : nullptr;
}

__declspec(dllexport) void ReShadeLogMessage(void* addon_module, int level, const char* message) {
  g_record.Write("log level=%d message=%s", level, message ? message : "(null)");
}

// ---- Vulkan layer entry points -----------------------------------------------------------------
// The host serves as the Vulkan layer in its own module. Nothing here forwards to a loader: the
// add-on only checks that these three exist inside the host.

__declspec(dllexport) void* vkGetInstanceProcAddr(void*, const char*) { return nullptr; }
__declspec(dllexport) void* vkGetDeviceProcAddr(void*, const char*) { return nullptr; }
__declspec(dllexport) int32_t vkNegotiateLoaderLayerInterfaceVersion(void*) { return -3; }  // not initialised

// ---- control interface -----------------------------------------------------------------------

__declspec(dllexport) void FakeHost_SetRecordFile(const wchar_t* path) { g_record.SetPath(path); }

// Affects later registrations only; add-ons already in the list stay.
__declspec(dllexport) void FakeHost_SetAcceptRegistration(int accept) { g_accept_registration = accept != 0; }

// Takes effect at once for callbacks already stored, but raising it does not bring back
// registrations that were dropped under a lower limit.
__declspec(dllexport) void FakeHost_SetEventMax(uint32_t event_max) {
  g_event_max = event_max;
  g_record.Write("set_event_max max=%u", event_max);
}

__declspec(dllexport) void FakeHost_NullImGuiEntry(uint32_t byte_offset) {
  // Offsets that are not a multiple of the pointer size or lie past the table are ignored. A
  // nulled entry stays null, because the table is built only at process attach.
  if (byte_offset % sizeof(void*) == 0 && byte_offset < imgui::kTableBytes) {
    g_imgui_table[byte_offset / sizeof(void*)] = nullptr;
  }
}

__declspec(dllexport) void FakeHost_ClickImGuiItem(const char* label) {
  EnterCriticalSection(&g_lock);
  g_imgui_clicks.push_back(label ? label : "");
  LeaveCriticalSection(&g_lock);
  g_record.Write("imgui_click label=%s", label ? label : "(null)");
}

__declspec(dllexport) void FakeHost_SetImGuiRegion(uint32_t width, uint32_t height) {
  g_imgui_region = imgui::ImVec2{static_cast<float>(width), static_cast<float>(height)};
  g_record.Write("imgui_region width=%u height=%u", width, height);
}

// Returns 1 or 0 as AddonInit answered, or -1 when no add-on is loaded or it has no such export.
// No record line is written for -1.
__declspec(dllexport) int FakeHost_CallAddonInit() {
  using PFN_AddonInit = bool (*)(HMODULE, HMODULE);
  auto init = reinterpret_cast<PFN_AddonInit>(reinterpret_cast<void*>(GetProcAddress(g_loaded_addon, "AddonInit")));
  if (g_loaded_addon == nullptr || init == nullptr) return -1;
  const bool ok = init(g_loaded_addon, g_self);
  g_record.Write("addon_init result=%d", ok);
  return ok;
}

__declspec(dllexport) int FakeHost_LoadAddon(const wchar_t* path, int call_init) {
  // With this flag Windows looks for the add-on's own dependencies in the add-on's directory. It
  // needs an absolute path for that.
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  g_record.Write("load_addon result=%d", module != nullptr);
  if (module == nullptr) return 0;
  // Must be set before the init call, which takes the module from this variable.
  g_loaded_addon = module;
  if (!call_init) return 1;
  // Only a false answer undoes the load. The -1 for an add-on without AddonInit is not a failure,
  // so such a module stays loaded and the result is 1.
  if (FakeHost_CallAddonInit() == 0) {
    FreeLibrary(module);
    g_loaded_addon = nullptr;
    return 0;
  }
  return 1;
}

__declspec(dllexport) void FakeHost_UnloadAddon() {
  if (g_loaded_addon == nullptr) return;
  using PFN_AddonUninit = void (*)(HMODULE, HMODULE);
  auto uninit =
      reinterpret_cast<PFN_AddonUninit>(reinterpret_cast<void*>(GetProcAddress(g_loaded_addon, "AddonUninit")));
  // Uninit has to run before FreeLibrary, while the add-on's code is still mapped. Callbacks are
  // not removed here; they leave the lists only through the unregister exports, which the add-on
  // can call from its AddonUninit.
  if (uninit != nullptr) {
    uninit(g_loaded_addon, g_self);
    g_record.Write("addon_uninit");
  }
  FreeLibrary(g_loaded_addon);
  g_loaded_addon = nullptr;
}

// Raises one event by name with the fake objects as arguments. `arg` is the device API for
// init_device, the bool argument for the two swapchain events and the first group count for
// dispatch; elsewhere it is only recorded. Returns the number of callbacks run, or -1 for an
// unknown name.
__declspec(dllexport) int FakeHost_FireEvent(const char* name, uint32_t arg) {
  const std::string event = name ? name : "";
  int called = -1;
  if (event == "init_device") {
    // Stored before the callbacks run, so they already see the new API on the device.
    g_device.api = static_cast<device_api>(arg);
    called = Dispatch<pfn_init_device>(addon_event::init_device, static_cast<device*>(&g_device));
  } else if (event == "destroy_device") {
    called = Dispatch<pfn_destroy_device>(addon_event::destroy_device, static_cast<device*>(&g_device));
  } else if (event == "init_command_queue") {
    called = Dispatch<pfn_init_command_queue>(addon_event::init_command_queue, static_cast<command_queue*>(&g_queue));
  } else if (event == "destroy_command_queue") {
    called = Dispatch<pfn_destroy_command_queue>(addon_event::destroy_command_queue,
                                                 static_cast<command_queue*>(&g_queue));
  } else if (event == "init_swapchain") {
    called = Dispatch<pfn_init_swapchain>(addon_event::init_swapchain, static_cast<swapchain*>(&g_runtime), arg != 0);
  } else if (event == "destroy_swapchain") {
    called = Dispatch<pfn_destroy_swapchain>(addon_event::destroy_swapchain, static_cast<swapchain*>(&g_runtime),
                                             arg != 0);
  } else if (event == "present") {
    called = Dispatch<pfn_present>(addon_event::present, static_cast<command_queue*>(&g_queue),
                                   static_cast<swapchain*>(&g_runtime), static_cast<const rect*>(nullptr),
                                   static_cast<const rect*>(nullptr), 0u, static_cast<const rect*>(nullptr));
  } else if (event == "finish_present") {
    // The swapchain's Present has returned: its next back buffer is current.
    if (g_runtime.back_buffer_count > 0) {
      // Advanced before the dispatch, so callbacks see the next buffer as current: with three
      // buffers the index goes 0, 1, 2, 0. It moves even when no callback is registered.
      g_runtime.current_back_buffer = (g_runtime.current_back_buffer + 1) % g_runtime.back_buffer_count;
    }
    called = Dispatch<pfn_finish_present>(addon_event::finish_present, static_cast<command_queue*>(&g_queue),
                                          static_cast<swapchain*>(&g_runtime));
  } else if (event == "reshade_present") {
    called = Dispatch<pfn_reshade_present>(addon_event::reshade_present, static_cast<effect_runtime*>(&g_runtime));
    // The frame's input state ends with its effects: a key pressed in it is no longer "pressed".
    EnterCriticalSection(&g_lock);
    // Cleared after the callbacks so that they can still see the presses of this frame. keys_down
    // is untouched: a held key stays down without counting as pressed again.
    for (bool& pressed : g_runtime.keys_pressed) pressed = false;
    LeaveCriticalSection(&g_lock);
  } else if (event == "execute_command_list") {
    called = Dispatch<pfn_execute_command_list>(addon_event::execute_command_list,
                                                static_cast<command_queue*>(&g_queue), static_cast<command_list*>(&g_list));
  } else if (event == "reset_command_list") {
    called = Dispatch<pfn_reset_command_list>(addon_event::reset_command_list, static_cast<command_list*>(&g_list));
  } else if (event == "dispatch") {
    // The host skips the dispatch when any callback asks for it.
    bool skip = false;
    EnterCriticalSection(&g_lock);
    std::vector<Registration> snapshot = g_events;
    LeaveCriticalSection(&g_lock);
    called = 0;
    for (const Registration& r : snapshot) {
      if (r.event != static_cast<uint32_t>(addon_event::dispatch)) continue;
      // This event has its own loop because Dispatch discards return values. The |= does not
      // short-circuit, so the remaining callbacks still run after one has asked to skip.
      skip |= reinterpret_cast<pfn_dispatch>(r.callback)(static_cast<command_list*>(&g_list), arg, 1, 1);
      ++called;
    }
    g_record.Write("dispatch skipped=%d", skip);
  } else if (event == "barrier") {
    called = Dispatch<pfn_barrier>(addon_event::barrier, static_cast<command_list*>(&g_list), 0u,
                                   static_cast<const resource*>(nullptr), static_cast<const resource_usage*>(nullptr),
                                   static_cast<const resource_usage*>(nullptr));
  } else if (event == "destroy_command_list") {
    called = Dispatch<pfn_destroy_command_list>(addon_event::destroy_command_list, static_cast<command_list*>(&g_list));
  } else if (event == "destroy_effect_runtime") {
    called = Dispatch<pfn_destroy_effect_runtime>(addon_event::destroy_effect_runtime,
                                                  static_cast<effect_runtime*>(&g_runtime));
  }
  g_record.Write("fire_event name=%s arg=0x%X callbacks=%d", event.c_str(), arg, called);
  return called;
}

// Stores the addresses as plain numbers and takes no reference, so the caller must keep the
// objects alive while they are set. The record says only "set" or "none", which keeps addresses
// out of it.
__declspec(dllexport) void FakeHost_SetNativeObjects(uint64_t device, uint64_t queue, uint64_t swapchain) {
  g_device.native = device;
  g_queue.native = queue;
  g_runtime.native = swapchain;
  g_record.Write("set_native_objects device=%s queue=%s swapchain=%s", device ? "set" : "none",
                 queue ? "set" : "none", swapchain ? "set" : "none");
}

__declspec(dllexport) void FakeHost_SetNativeCommandList(uint64_t list) {
  g_list.native = list;
  g_record.Write("set_native_command_list list=%s", list ? "set" : "none");
}

__declspec(dllexport) void FakeHost_SetKeyDown(uint32_t vk, int down) {
  if (vk >= 256) return;
  EnterCriticalSection(&g_lock);
  // Only a change from up to down counts as a press. Calling this twice with down=1 gives one
  // press, and the second call does not renew it after reshade_present has cleared it.
  if (down != 0 && !g_runtime.keys_down[vk]) g_runtime.keys_pressed[vk] = true;
  g_runtime.keys_down[vk] = down != 0;
  LeaveCriticalSection(&g_lock);
  g_record.Write("set_key vk=%u down=%d", vk, down != 0);
}

__declspec(dllexport) void FakeHost_SetRuntimeWindow(void* window) {
  g_runtime.hwnd = window;
  g_record.Write("set_runtime_window window=%s", window ? "set" : "none");
}

// Sets up a swapchain of one RGBA8 buffer. A zero resource leaves no buffers at all, so
// FakeHost_CurrentBackBuffer returns 0 and finish_present does not move the index.
__declspec(dllexport) void FakeHost_SetBackBuffer(uint64_t resource, uint32_t width, uint32_t height) {
  g_device.back_buffer = resource;
  g_device.back_buffer_desc = BackBufferDesc(width, height, format::r8g8b8a8_unorm);
  g_runtime.back_buffers[0] = resource;
  g_runtime.back_buffer_count = resource != 0 ? 1 : 0;
  g_runtime.current_back_buffer = 0;
  g_runtime.width = width;
  g_runtime.height = height;
  g_record.Write("set_back_buffer %s %ux%u", resource ? "set" : "none", width, height);
}

__declspec(dllexport) void FakeHost_SetSwapchain(const uint64_t* back_buffers, uint32_t count, uint32_t width,
                                                 uint32_t height, uint32_t host_space) {
  // At most three buffers are kept; further ones are ignored. Unused slots are zeroed, so no
  // handle from an earlier, longer chain remains. With a null array the count is kept but every
  // handle is 0.
  const uint32_t kept = count < 3 ? count : 3;
  for (uint32_t i = 0; i < 3; ++i) g_runtime.back_buffers[i] = i < kept && back_buffers ? back_buffers[i] : 0;
  g_runtime.back_buffer_count = kept;
  // The index restarts at 0 because the old one could lie outside a shorter chain, for example
  // index 2 with two buffers.
  g_runtime.current_back_buffer = 0;
  g_runtime.width = width;
  g_runtime.height = height;
  g_runtime.space = static_cast<color_space>(host_space);
  g_device.back_buffer = 0;
  g_device.resource_desc_answer = BackBufferDesc(width, height, format{});
  g_record.Write("set_swapchain buffers=%u size=%ux%u color_space=%u", kept, width, height, host_space);
}

__declspec(dllexport) uint64_t FakeHost_CurrentBackBuffer() {
  return g_runtime.back_buffer_count > 0 ? g_runtime.back_buffers[g_runtime.current_back_buffer] : 0;
}

// Needs the native device and queue from FakeHost_SetNativeObjects and returns 0 without them. The
// objects are made only once; a later call publishes the existing list again.
__declspec(dllexport) int FakeHost_CreateImmediateCommandList() {
  auto* device = reinterpret_cast<ID3D12Device*>(g_device.native);
  if (device == nullptr || g_queue.native == 0) return 0;
  if (g_immediate.list == nullptr) {
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                              reinterpret_cast<void**>(&g_immediate.allocator))) ||
        FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, g_immediate.allocator, nullptr,
                                         IID_ID3D12GraphicsCommandList,
                                         reinterpret_cast<void**>(&g_immediate.list))) ||
        FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence,
                                   reinterpret_cast<void**>(&g_immediate.fence)))) {
      return 0;
    }
  }
  g_immediate_list.native = reinterpret_cast<uint64_t>(g_immediate.list);
  g_record.Write("create_immediate_command_list ok=1");
  return 1;
}

// Reports `count` barriers in one event on the fake command list. All three arrays must hold at
// least `count` entries. The handles are wrapped in `resource` values that live only until this
// call returns, while the state arrays are passed on as they are.
__declspec(dllexport) int FakeHost_FireBarrier(uint32_t count, const uint64_t* resources, const uint32_t* old_states,
                                               const uint32_t* new_states) {
  std::vector<resource> handles(count);
  for (uint32_t i = 0; i < count; ++i) handles[i].handle = resources[i];
  const int called = Dispatch<pfn_barrier>(addon_event::barrier, static_cast<command_list*>(&g_list), count,
                                           static_cast<const resource*>(handles.data()),
                                           static_cast<const resource_usage*>(old_states),
                                           static_cast<const resource_usage*>(new_states));
  g_record.Write("fire_barrier count=%u callbacks=%d", count, called);
  return called;
}

__declspec(dllexport) int FakeHost_DrawOverlays() {
  EnterCriticalSection(&g_lock);
  std::vector<Overlay> snapshot = g_overlays;
  LeaveCriticalSection(&g_lock);
  // Runs on a copy, without the lock, because drawing code calls back into the table and may
  // change the overlay list. Each overlay is drawn with the same fake runtime, in registration
  // order.
  for (const Overlay& o : snapshot) o.callback(&g_runtime);
  return static_cast<int>(snapshot.size());
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = instance;
    // Comes first among the setup steps because the exports and several table entries enter this
    // lock. The two build steps only store pointers, so they load no library and wait for nothing
    // while the loader lock is held.
    InitializeCriticalSection(&g_lock);
    BuildImGuiTable();
    BuildWorld();
  }
  return TRUE;
}

}  // extern "C"
