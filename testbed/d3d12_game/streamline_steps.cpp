// Steps (the folders are relative to the game's folder):
//   sl-load:<folder>        loads <folder>\sl.interposer.dll, then sl.common.dll and sl.dlss_g.dll
//                           beside it (the plug-ins the real interposer loads once it has a device)
//   sl-resolve              slGetFeatureFunction(1000, ...) for "slDLSSGSetOptions" and
//                           "slDLSSGGetState", each cached for the later calls as the SDK's helpers
//                           do: "sl-resolve name=<n> result=<r> lasterror=<e> module=<where it lives>"
//   sl-options:<viewport>:<mode>[:<frames>]  the cached setter with version-3 options
//   sl-state:<viewport>     the cached getter with a version-1 state: status, frames presented
//   sl-tag[-frame]:<viewport>:<kind>[/<lifecycle>],...  slSetTag (slSetTagForFrame) with one tag
//                           per kind on the game's textures (depth, motion, hudless, backbuffer)
//   sl-fake:<field>=<value> steers the fake: set_result, set_last_error, get_result,
//                           frames_presented, status, tag_result, tag_last_error
//   sl-presence             the add-on's native Frame Generation presence report (the add-on
//                           built with its testing seams): "sl-presence presence=.. reason=.."
// After every call the line carries what the fake received: "fake-args=same" when the fake saw the
// game's own pointers and count.
#include <windows.h>

#include "testbed/d3d12_game/streamline_steps.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/streamline_abi.h"
#include "testbed/fake_streamline/fake_streamline_control.h"

namespace qvnbed {

namespace {

namespace sl = qvn::sl;

// These four globals carry state from one step to the next: sl-load fills the module handles,
// sl-resolve fills the function pointers, and later steps only read them. They start null, so a
// step run too early reports an error or a missing export instead of calling through a null
// pointer.
HMODULE g_interposer = nullptr;
HMODULE g_dlss_g = nullptr;
sl::PFN_slDLSSGSetOptions g_set_options = nullptr;
sl::PFN_slDLSSGGetState g_get_state = nullptr;

// A zero-filled 128-byte buffer that stands for any Streamline structure. The constructor writes
// the type and version of the header, and fields are then placed by byte offset, so fields left
// unset read as zero.
struct Versioned {
  // The 8-byte alignment suits the pointers and 64-bit fields that the receiver reads straight
  // from this buffer.
  alignas(8) unsigned char bytes[128] = {};
  Versioned(const sl::StructType& type, uint64_t version) {
    std::memcpy(bytes + sl::kHeaderTypeOffset, &type, sizeof type);
    std::memcpy(bytes + sl::kHeaderVersionOffset, &version, sizeof version);
  }
  template <typename T>
  void Put(size_t offset, T value) {
    // Copying bytes avoids a typed access into a char array. Nothing checks the range, so offset
    // plus the size of T must stay within 128, and T must match the field's real width, which is
    // why callers spell it out, as in Put<uint32_t>.
    std::memcpy(bytes + offset, &value, sizeof value);
  }
  template <typename T>
  T Get(size_t offset) const {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  }
};

// The attribute lets the compiler check the arguments from the third on against the format string
// in the second.
void Line(const StreamlineGameWorld& w, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void Line(const StreamlineGameWorld& w, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Output is cut at 1023 characters plus the terminator, so a very long tag list or folder name
  // shortens the line rather than overrunning the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  w.line(text);
}

// Accepts plain decimal digits only, and the whole text must be used up: "12" passes, while "",
// "-1", "12x", "0x10" and "4294967296" fail. After a failure *out may still have changed ("12x"
// leaves 12), so callers drop the value.
bool ParseU32(const std::string& text, uint32_t* out) {
  auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && error == std::errc() && at == text.data() + text.size();
}

// Keeps empty parts, so "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, which makes kind[0] in Tag valid without a check.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // Without a further separator, at is npos and the count becomes huge, which substr clips to
    // the end of the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Gives the file name of the module that contains the address, which shows whether a resolved
// function lives in the plug-in itself or in some other module. A null address, or one outside
// every loaded module, gives "none".
std::string ModuleOf(const void* address) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = "";
  // The unchanged-refcount flag means that no reference is taken, so there is nothing to free
  // afterwards.
  if (address == nullptr ||
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const char*>(address), &module) ||
      GetModuleFileNameA(module, path, sizeof path) == 0) {
    return "none";
  }
  const char* slash = std::strrchr(path, '\\');
  return slash != nullptr ? slash + 1 : path;
}

// Fetches the record that a fake module exports. A module that is not loaded or has no such export
// gives null, and callers then print zero counts and "other". The type is not checked at run time,
// so the caller must pair FakeDlssgRecord with g_dlss_g and FakeInterposerRecord with
// g_interposer.
template <typename Record>
Record* FakeRecord(HMODULE module) {
  if (module == nullptr) return nullptr;
  using Fn = Record* (*)();
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, "FakeStreamlineRecord")));
  return fn != nullptr ? fn() : nullptr;
}

// Callers keep the returned object in a local until they have compared addresses, because the
// fake's record holds the pointer it was given.
Versioned Viewport(uint32_t id) {
  Versioned v(sl::kViewportHandleType, 1);
  v.Put<uint32_t>(sl::kViewportIdOffset, id);
  return v;
}

bool Load(const std::string& folder, const StreamlineGameWorld& w) {
  // Each char is widened on its own, so the folder name has to be plain ASCII. The directory is
  // the game's folder plus this name, for example "fake" gives <game>\fake\.
  const std::wstring dir = w.folder + std::wstring(folder.begin(), folder.end()) + L"\\";
  g_interposer = LoadLibraryW((dir + L"sl.interposer.dll").c_str());
  const bool common = LoadLibraryW((dir + L"sl.common.dll").c_str()) != nullptr;
  g_dlss_g = LoadLibraryW((dir + L"sl.dlss_g.dll").c_str());
  Line(w, "sl-load folder=%s interposer=%d common=%d dlss_g=%d", folder.c_str(), g_interposer != nullptr, common,
       g_dlss_g != nullptr);
  // Only the interposer decides success. A missing sl.common.dll or sl.dlss_g.dll shows up as a 0
  // in the printed line.
  return g_interposer != nullptr;
}

template <typename Fn>
Fn InterposerExport(const char* name) {
  return g_interposer == nullptr ? nullptr
                                 : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_interposer, name)));
}

// Returns true once the resolver has been called for both names, even if it refused them. The
// printed result and module tell the outcome, and a null pointer makes the later step report
// not-resolved.
bool Resolve(const StreamlineGameWorld& w) {
  auto resolver = InterposerExport<sl::PFN_slGetFeatureFunction>("slGetFeatureFunction");
  if (resolver == nullptr) return Line(w, "error sl-resolve no-resolver"), false;
  for (const char* name : {"slDLSSGSetOptions", "slDLSSGGetState"}) {
    // Reset for each name, so that a resolver that fails without writing leaves null in the cache
    // and not the previous function.
    void* function = nullptr;
    // The preset goes in right before the call and the value is read right after it, since
    // printing or looking up the module could change the last error. The other steps keep the same
    // order.
    SetLastError(w.last_error_preset);
    const sl::Result result = resolver(sl::kFeatureDlssG, name, &function);
    const DWORD error = GetLastError();
    if (std::strcmp(name, "slDLSSGSetOptions") == 0) {
      g_set_options = reinterpret_cast<sl::PFN_slDLSSGSetOptions>(function);
    } else {
      g_get_state = reinterpret_cast<sl::PFN_slDLSSGGetState>(function);
    }
    Line(w, "sl-resolve name=%s result=%d lasterror=%lu module=%s", name, result, error, ModuleOf(function).c_str());
  }
  return true;
}

// Takes the parts of "<viewport>:<mode>[:<frames>]". With "0:1" the viewport is 0, the mode 1 and
// frames stays at its default of 1. The step succeeds once the setter was called, and whatever it
// returned is only printed.
bool SetOptions(const std::vector<std::string>& a, const StreamlineGameWorld& w) {
  uint32_t viewport_id = 0, mode = 0, frames = 1;
  if (a.size() < 2 || !ParseU32(a[0], &viewport_id) || !ParseU32(a[1], &mode) ||
      (a.size() > 2 && !ParseU32(a[2], &frames))) {
    // The comma expression prints the error and then yields false, which lets the void Line share
    // a return statement.
    return Line(w, "error sl-options bad-arguments"), false;
  }
  if (g_set_options == nullptr) return Line(w, "error sl-options not-resolved"), false;
  const Versioned viewport = Viewport(viewport_id);
  Versioned options(sl::kDlssgOptionsType, 3);
  options.Put<uint32_t>(sl::kOptionsModeOffset, mode);
  // The frame count is the 32-bit field directly after the mode.
  options.Put<uint32_t>(sl::kOptionsModeOffset + 4, frames);
  options.Put<uint32_t>(52, 3);  // numBackBuffers
  SetLastError(w.last_error_preset);
  const sl::Result result = g_set_options(viewport.bytes, options.bytes);
  const DWORD error = GetLastError();
  const auto* fake = FakeRecord<qvnfake::FakeDlssgRecord>(g_dlss_g);
  // Compares addresses, not contents: a layer that passed on an identical copy of the options
  // would still print "other".
  const bool same = fake != nullptr && fake->last_viewport == viewport.bytes && fake->last_options == options.bytes;
  Line(w, "sl-options viewport=%u mode=%u frames=%u result=%d lasterror=%lu fake-set-calls=%u fake-args=%s",
       viewport_id, mode, frames, result, error, fake != nullptr ? fake->set_calls : 0, same ? "same" : "other");
  return true;
}

bool GetState(const std::vector<std::string>& a, const StreamlineGameWorld& w) {
  uint32_t viewport_id = 0;
  if (a.empty() || !ParseU32(a[0], &viewport_id)) return Line(w, "error sl-state bad-arguments"), false;
  if (g_get_state == nullptr) return Line(w, "error sl-state not-resolved"), false;
  const Versioned viewport = Viewport(viewport_id);
  // Starts zeroed apart from its header, so a getter that fails without writing prints status 0x0
  // and framesPresented 0.
  Versioned state(sl::kDlssgStateType, 1);
  SetLastError(w.last_error_preset);
  const sl::Result result = g_get_state(viewport.bytes, state.bytes, nullptr);
  const DWORD error = GetLastError();
  const auto* fake = FakeRecord<qvnfake::FakeDlssgRecord>(g_dlss_g);
  const bool same = fake != nullptr && fake->last_state == state.bytes;
  Line(w, "sl-state viewport=%u result=%d lasterror=%lu status=0x%X framesPresented=%u fake-get-calls=%u fake-args=%s",
       viewport_id, result, error, state.Get<uint32_t>(sl::kStateStatusOffset),
       state.Get<uint32_t>(sl::kStateFramesPresentedOffset), fake != nullptr ? fake->get_calls : 0,
       same ? "same" : "other");
  return true;
}

// Builds one resource and one tag per kind, then passes the tags as a packed array. With
// "0:depth,hudless/2" it sends two tags for viewport 0, the first with the default lifecycle and
// the second with lifecycle 2.
bool Tag(bool per_frame, const std::vector<std::string>& a, const StreamlineGameWorld& w) {
  uint32_t viewport_id = 0;
  if (a.size() < 2 || !ParseU32(a[0], &viewport_id)) return Line(w, "error sl-tag bad-arguments"), false;
  const std::vector<std::string> kinds = Split(a[1], ',');
  std::vector<Versioned> resources;
  // Each tag stores the address of its resource's bytes. Reserving the full count up front keeps
  // the vector from reallocating, which would leave the earlier tags pointing at freed memory.
  resources.reserve(kinds.size());
  std::vector<unsigned char> tags(kinds.size() * sl::kTagStride);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::vector<std::string> kind = Split(kinds[i], '/');
    uint32_t type = 0;
    ID3D12Resource* native = nullptr;
    uint32_t state = 0x40;  // D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE
    if (kind[0] == "depth") type = sl::kBufferTypeDepth, native = w.depth;
    else if (kind[0] == "motion") type = sl::kBufferTypeMotionVectors, native = w.motion;
    else if (kind[0] == "hudless") type = sl::kBufferTypeHudLessColor, native = w.hudless;
    else if (kind[0] == "backbuffer") type = sl::kBufferTypeBackbuffer, native = w.backbuffer, state = 0;
    else return Line(w, "error sl-tag unknown-kind %s", kind[0].c_str()), false;
    uint32_t lifecycle = sl::kLifecycleValidUntilPresent;
    if (kind.size() > 1 && !ParseU32(kind[1], &lifecycle)) return Line(w, "error sl-tag bad-lifecycle"), false;
    resources.emplace_back(sl::kResourceType, 1);
    Versioned& resource = resources.back();
    resource.Put<void*>(sl::kResourceNativeOffset, native);
    resource.Put<uint32_t>(sl::kResourceStateOffset, state);
    Versioned tag(sl::kResourceTagType, 1);
    tag.Put<const void*>(sl::kTagResourceOffset, resource.bytes);
    tag.Put<uint32_t>(sl::kTagBufferTypeOffset, type);
    tag.Put<uint32_t>(sl::kTagLifecycleOffset, lifecycle);
    // The receiver steps through the array by kTagStride, so only that many bytes of the 128-byte
    // buffer are copied, and the stride must not exceed 128.
    std::memcpy(tags.data() + i * sl::kTagStride, tag.bytes, sl::kTagStride);
  }
  const Versioned viewport = Viewport(viewport_id);
  const uint32_t count = static_cast<uint32_t>(kinds.size());
  sl::Result result = 0;
  void* token = nullptr;
  SetLastError(w.last_error_preset);
  if (per_frame) {
    auto frame_token = InterposerExport<sl::PFN_slGetNewFrameToken>("slGetNewFrameToken");
    auto set = InterposerExport<sl::PFN_slSetTagForFrame>("slSetTagForFrame");
    // Missing per-frame exports count as a reported outcome and the step succeeds, whereas a
    // missing slSetTag below fails the step.
    if (frame_token == nullptr || set == nullptr) return Line(w, "sl-tag-frame export=missing"), true;
    frame_token(&token, nullptr);
    // Set again because fetching the frame token may have changed the last error, and the line
    // should show only what the tag call did.
    SetLastError(w.last_error_preset);
    result = set(token, viewport.bytes, tags.data(), count, w.command_list);
  } else {
    auto set = InterposerExport<sl::PFN_slSetTag>("slSetTag");
    if (set == nullptr) return Line(w, "error sl-tag no-export"), false;
    result = set(viewport.bytes, tags.data(), count, w.command_list);
  }
  const DWORD error = GetLastError();
  const auto* fake = FakeRecord<qvnfake::FakeInterposerRecord>(g_interposer);
  // All the arguments must match. For the call without a frame the recorded frame has to be null,
  // so a token left over from an earlier per-frame call gives "other".
  const bool same = fake != nullptr && fake->last_viewport == viewport.bytes && fake->last_tags == tags.data() &&
                    fake->last_tag_count == count && fake->last_command_buffer == w.command_list &&
                    fake->last_frame == (per_frame ? token : nullptr);
  Line(w, "%s viewport=%u tags=%s result=%d lasterror=%lu fake-tag-calls=%u fake-args=%s",
       per_frame ? "sl-tag-frame" : "sl-tag", viewport_id, a[1].c_str(), result, error,
       fake != nullptr ? fake->tag_calls + fake->frame_tag_calls : 0, same ? "same" : "other");
  return true;
}

// Writes straight into the loaded module's own record, so a setting stays in force for later calls
// until it is changed.
bool Steer(const std::string& arg, const StreamlineGameWorld& w) {
  const size_t eq = arg.find('=');
  uint32_t value = 0;
  if (eq == std::string::npos || !ParseU32(arg.substr(eq + 1), &value)) return Line(w, "error sl-fake bad"), false;
  const std::string field = arg.substr(0, eq);
  auto* dlssg = FakeRecord<qvnfake::FakeDlssgRecord>(g_dlss_g);
  auto* interposer = FakeRecord<qvnfake::FakeInterposerRecord>(g_interposer);
  // Values are parsed as unsigned, so a negative result is given in its unsigned form:
  // set_result=4294967295 becomes -1. A valid field whose module is not loaded falls through to
  // the unknown-field error.
  if (dlssg != nullptr && field == "set_result") dlssg->set_result = static_cast<int32_t>(value);
  else if (dlssg != nullptr && field == "set_last_error") dlssg->set_last_error = value;
  else if (dlssg != nullptr && field == "get_result") dlssg->get_result = static_cast<int32_t>(value);
  else if (dlssg != nullptr && field == "frames_presented") dlssg->frames_presented = value;
  else if (dlssg != nullptr && field == "status") dlssg->status = value;
  else if (interposer != nullptr && field == "tag_result") interposer->tag_result = static_cast<int32_t>(value);
  else if (interposer != nullptr && field == "tag_last_error") interposer->tag_last_error = value;
  else return Line(w, "error sl-fake unknown %s", field.c_str()), false;
  return true;
}

bool Presence(const StreamlineGameWorld& w) {
  using Fn = uint32_t (*)();
  // Only finds a module already in the process. It neither loads it nor takes a reference.
  HMODULE addon = GetModuleHandleW(L"quorvane.addon64");
  auto fn = addon == nullptr ? nullptr
                             : reinterpret_cast<Fn>(reinterpret_cast<void*>(
                                   GetProcAddress(addon, "QvnSeams_ReportFrameGenerationPresence")));
  if (fn == nullptr) return Line(w, "error missing-export name=QvnSeams_ReportFrameGenerationPresence"), false;
  static const char* const kPresence[] = {"none", "pipeline-capable", "active"};
  const uint32_t report = fn();
  // The report packs three values: presence in bits 0 to 7, reason in bits 8 to 15, evidence in
  // the upper 16. For example 0x00030201 prints presence=pipeline-capable reason=2 evidence=0x03.
  const uint32_t presence = report & 0xFF;
  Line(w, "sl-presence presence=%s reason=%u evidence=0x%02X", presence < 3 ? kPresence[presence] : "unknown",
       (report >> 8) & 0xFF, report >> 16);
  return true;
}

}  // namespace

// A false return has two meanings, so the caller must look at *handled: false there means that the
// verb belongs to someone else, true means that the step failed.
bool StreamlineStep(const std::string& verb, const std::string& arg, const StreamlineGameWorld& world,
                    bool* handled) {
  *handled = true;
  const std::vector<std::string> a = Split(arg, ':');
  // Loading and steering take the whole argument, so a colon in it is kept. The other steps with
  // arguments use the parts split at colons.
  if (verb == "sl-load") return Load(arg, world);
  if (verb == "sl-resolve") return Resolve(world);
  if (verb == "sl-options") return SetOptions(a, world);
  if (verb == "sl-state") return GetState(a, world);
  if (verb == "sl-tag" || verb == "sl-tag-frame") return Tag(verb == "sl-tag-frame", a, world);
  if (verb == "sl-fake") return Steer(arg, world);
  if (verb == "sl-presence") return Presence(world);
  *handled = false;
  return false;
}

}  // namespace qvnbed
