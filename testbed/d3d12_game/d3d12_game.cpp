// A synthetic Direct3D 12 game: it creates a real device, queue and command list, optionally
// loads the fake host and the add-on, loads NGX provider modules and calls their Direct3D 12
// entries in a scripted order, the way a game with DLSS does.
//
// Usage: qvn_d3d12_game.exe step ...
// Every result line goes to stdout and to game.out.txt beside the executable. After every NGX call
// the line carries the call's result (its value, then its name in parentheses) and the thread's
// last-error value; before every NGX call the game sets the last-error value to the preset (1234
// unless "lasterror:" says otherwise).
//
// Steps:
//   host:<file>  host-load-addon  host-load-addon-noinit  host-addon-init  host-unload-addon
//   event:<name>[:<arg>]  draw-overlays  print-log          the fake host, as in qvn_game.exe
//   imgui-click:<label>  imgui-region:<width>x<height>    the fake host's ImGui answers, likewise
//   timed-event:<name>[:<arg>]  the same, then "timed-event <name> us=<time in the callbacks>"
//   d3d12[:<rw>x<rh>-><ow>x<oh>[@<x>,<y>]]  device, direct queue, allocator, command list and
//                              the evaluate's textures: colour (FP16 RGBA; with "@x,y" its active
//                              subrect starts there and the texture is (x + rw) x (y + rh)), depth
//                              and motion vectors at the render size (64x64 by default), output
//                              (FP16 RGBA, unordered access) at the output size (128x128),
//                              exposure 1x1, bias-current-colour mask at the render size; the
//                              inputs are made in NON_PIXEL_SHADER_RESOURCE and the output in
//                              UNORDERED_ACCESS, the states an evaluate is handed them in. The
//                              create and evaluate keys carry these sizes. The device reports
//                              typed UAV stores for the formats with typed UAVs (vkd3d in Wine 8
//                              leaves them out although it performs them) and keeps a reference
//                              of its own on every resource, heap, root signature and pipeline
//                              made through it ("live-objects")
// Frame steps (after "d3d12"; the game's own next dispatch uses the hand-assembled copy program):
//   picture                    fills the colour input from the CPU with a recognisable picture (a
//                              gradient with a disc, a bar and a stripe) in its active subrect,
//                              dark grey around it, and waits for the upload
//   bind-state                 the game's own compute state on its list: descriptor heap, root
//                              signature (the copy program's layout), tables, constants, pipeline
//   present:<frame>            without binding anything again, dispatches the copy program from
//                              the output into a presented texture, reads both back, executes and
//                              waits: "present frame=<frame> texels=<n> next-dispatch-equal=<m>"
//                              (m = n when the bindings set before the evaluate still held);
//                              the line ends with "color-equal=<a>/<b>": the whole colour texture
//                              read back after the frame, texels equal bit for bit to what the
//                              picture step uploaded ("-" before any picture)
//   marks:<frame>              the fake feature-18 runtime's marks in that read-back: the leading
//                              mark pixels of row 0 (handle id, evaluate number) and its squares
//                              (place in creation order, strength)
//   render-marks:<frame>       the same marks in the render-resolution colour the provider's
//                              genuine upscale read, recovered from that frame's output; with the
//                              colour's texels equal to the picture outside the marks and the
//                              output texels equal to the colour at their upscale source
//   png:<frame>:<file>         the read-back as an 8-bit RGB PNG (values clamped to 0..1)
//   live-objects               objects made through the device that anyone but the game's count
//                              still holds, and the fake feature-18 runtime's live handles
//   seam-copy-program          the add-on (a build with the testing seams) compiles every program
//                              to the hand-assembled copy program
//   seam-copy-program:system-temporal  the same, but the NR interpolation program goes to the
//                              system compiler
//   seam-fault:<n>             the add-on's neural-frame fault (0 none, 1 no device, 2 encode,
//                              3 decode)
//   dlssnr-script:<rules>      FakeDlssnr_SetScript on the loaded fake feature-18 runtime
//   bench-frames:<n>:<warm>    n frames of bind-state, evaluate, execute; per figure the median
//                              and minimum of the evaluate call's time from entry to return, the
//                              provider's own evaluate time and the feature-18 runtime's own time;
//                              then "bench passes min=<a> max=<b>": the fewest and the most
//                              feature-18 evaluates one measured frame made; with the add-on
//                              loaded also the time of the device's own recording calls the
//                              add-on made (Dispatch, copies, barriers, UAV clears, timed in the
//                              list's interface table), the add-on's time without them and
//                              "bench device-call-count min=<a> max=<b>"; and the time of the
//                              provider's parameter-object methods called from the add-on's
//                              module (FakeNgx_TimeParameterCallsFrom), the add-on's time without
//                              the device's and those calls, "bench param-call-count min=<a>
//                              max=<b>" and "bench counter-read-cost ns=<c>": the cost of one
//                              performance-counter read, taken once per timed call out of the
//                              parameter objects' time and once per timed call (the device's and
//                              the parameter objects') out of the add-on's time without them
//   bench-frames:<n>:<warm>:untimed  the same frames with neither the device's calls nor the
//                              parameter objects timed (their timers cost time of their own)
//   other-device-mask          a second device with a mask texture of the render size on it
// Swapchain steps (after "host-wraps-queue": the host's device and queue are the game's):
//   swapchain:<n>:<space>      n back buffers (FP16 RGBA at the output size, in the PRESENT
//                              state) reported as the host swapchain's, with the host's colour
//                              space (0 unknown, 1 srgb, 2 scrgb, 3 hdr10_pq), and the host's
//                              immediate command list on the game's queue
//   backbuffer                 copies the output into the current back buffer (as the game's last
//                              pass before its Present), executes and waits
//   read-backbuffer:<frame>    reads the current back buffer back as that frame's picture (for
//                              marks: and png:): "backbuffer frame=<frame> texels=<n> equal-output=<m>"
//                              (m = n when it still holds what "backbuffer" copied)
//   guide-barriers[:<usage>]   the host's barrier event for the game's depth and motion going to
//                              the host's resource usage (default 0x40, non-pixel shader
//                              resource), as the host raises it for the game's barrier after its
//                              evaluate
//   resize:<rw>x<rh>-><ow>x<oh>  the host's destroy_swapchain (resize), every texture and back
//                              buffer made again at the new sizes, the host told, init_swapchain
//                              (resize); the game's DLSS feature is released and created again by
//                              the steps around it
// Live-change steps (the host loaded):
//   window                     the game's window, shown, brought to the foreground and reported
//                              by the host's runtime as its window: "window foreground=<0|1>"
//   other-window               another window brought in front of the game's
//   back-buffer:<w>x<h>        the host's swapchain presents a back buffer of that size
//   host-wraps-queue           the host's queue and command list report the game's direct queue
//                              and list, and every frame submission raises the host's
//                              execute_command_list before it and reset_command_list after the
//                              list's Reset, as a host that wraps them does
//   hold-queue  release-queue  the direct queue waits on a fence of the game's that only
//                              release-queue signals (no frame may be presented in between)
//   key:<vk>:down|up           the host's keyboard state (pressed in the frame the key went down)
//   edit-file:<file>:<key>=<value>  the value of the file's first "<key>=" line replaced, the file
//                              saved whole through a temporary file, as an editor does
//   seam-export-preset:<file>  the add-on (a build with the testing seams) saves its live settings
//                              as a profile file, and loads one (with the per-game copy), as the
//   seam-load-preset:<file>    overlay's profile buttons do: "<step> <file> result=<n>"
//   execute                    close, execute and wait for the command list, then reset it
//   ngx:<path>                 load a provider (relative to the game's folder unless absolute);
//                              it becomes the current provider
//   use:<index>                make the index-th loaded provider current (from 0)
//   resolve:<name>             GetProcAddress of an export of the current provider (a forwarded
//                              export loads the module it forwards into, as a game's lookup does)
//   script:<rules>             FakeNgx_SetScript on the current provider
//   lasterror:<n>              the last-error preset
//   alloc  caps  destroy       AllocateParameters, GetCapabilityParameters, DestroyParameters
//   create[:<feature>]         fills the create keys of the game's parameter object (allocated
//                              first when there is none) and calls CreateFeature (feature 1)
//   evaluate[:<k>|null]        fills the evaluate keys and calls EvaluateFeature with the k-th
//   evaluate_c[:<k>|null]      created handle (the last one by default) or a null handle; the
//                              keys: the textures (Color, Output, Depth, MotionVectors,
//                              ExposureTexture, DLSS.Input.Bias.Current.Color.Mask), jitter,
//                              Reset, MV.Scale.X/Y, DLSS.Pre.Exposure, the render subrect
//                              dimensions (the render size) and every subrect base (0; the colour
//                              one at its origin)
//   release[:<k>|null]         ReleaseFeature
//   proc:<name>                where the current provider's export <name> resolves
// Queue and command-list steps (<q> is direct or compute; "d3d12" first):
//   queues                     a compute queue with its allocator and command list
//   submit:<q>                 close the queue's list and execute it (no wait)
//   submit-twice:<q>           close it and execute it twice in one call
//   wait:<q>                   signal the queue and wait until it has run everything
//   reset:<q>                  reset the allocator and the list (fails while the list is open)
//   destroy-list:<q>           the host's destroy_command_list for it, then release it (work may
//                              still be pending); "list:<q>" makes a new one
//   list:<q>                   a new open list for the queue
//   host-queue:<q>|synthetic   the host's queue reports this queue (synthetic: the testbed's
//                              queue of a second implementation) as its native object
//   host-list:<q>|synthetic    the host's command list reports this list (synthetic: a list of
//                              the testbed's own implementation) as its native object
//   thread:<step>              runs one step on a new thread and waits for it
//   param:<key>=<u|i|f>:<value>  a value the game puts on its parameter object at every later
//   param:<key>=r:<texture>      create and evaluate (after its own keys), one of its textures
//                                (color, output, depth, motion, exposure, mask,
//                                other-device-mask; another name puts a null resource)
//   param:<key>=none             or a key it leaves out
//   params-default             drops every param: override and clears the parameter object
//   spawn:<step>  join         runs one step on a new thread without waiting; waits for them all
//   release-wait-blocked       waits until a blocking release of the current provider is held
//   release-unblock            lets it return
//   setenv:<name>=<value>  sleep:<ms>  wait-log:<text>  exists:<file>
//   sl-...                     the Streamline steps (streamline_steps.cpp)
//
// A structured exception that reaches the game ends it: the line "unhandled-exception code=..."
// is written and the process exits with the exception code. A C++ exception that reaches the game
// is caught at the call and reported as "<step> cxx-exception what=...".
#include <windows.h>
// The RPC headers first: d3d12.h asks for a newer rpcndr.h than mingw's only when it is the one
// that includes it first, and it uses nothing of the newer version.
#include <rpc.h>
#include <rpcndr.h>
// This file defines the Direct3D 12 interface ids it uses (mingw's dxguid predates them).
#include <initguid.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "platform/ngx_abi.h"
#include "testbed/common/print_file.h"
#include "testbed/d3d12_game/streamline_steps.h"
#include "testbed/dxbc_copy/copy_program.h"
#include "testbed/fake_dlssnr/fake_dlssnr_control.h"
#include "tests/unit/gpu/d3d12_test_world.h"
#include "testbed/fake_host/fake_host_control.h"
#include "testbed/fake_ngx/fake_ngx_control.h"
#include "testbed/synthetic_d3d12/synthetic_objects.h"

namespace {

std::wstring g_dir;
FILE* g_out = nullptr;
CRITICAL_SECTION g_out_lock;
HMODULE g_host = nullptr;
std::string g_step;  // the step running now, for the exception line

ID3D12Device* g_device = nullptr;
ID3D12CommandQueue* g_queue = nullptr;
ID3D12CommandAllocator* g_allocator = nullptr;
ID3D12GraphicsCommandList* g_list = nullptr;
ID3D12Fence* g_fence = nullptr;
UINT64 g_fence_value = 0;
ID3D12Resource* g_color = nullptr;
ID3D12Resource* g_output = nullptr;
ID3D12Resource* g_depth = nullptr;
ID3D12Resource* g_motion = nullptr;
ID3D12Resource* g_exposure = nullptr;
ID3D12Resource* g_bias_mask = nullptr;
ID3D12Device* g_other_device = nullptr;
ID3D12Resource* g_other_device_mask = nullptr;
UINT g_render_w = 64, g_render_h = 64, g_out_w = 128, g_out_h = 128;
// The colour input's active subrect origin; the colour texture is (x + rw) x (y + rh).
UINT g_color_x = 0, g_color_y = 0;
UINT ColorWidth() { return g_color_x + g_render_w; }
UINT ColorHeight() { return g_color_y + g_render_h; }
qvngpu::DeviceInterposer* g_interposer = nullptr;  // the device's creations, for live-objects

struct Provider {
  std::string name;
  HMODULE module;
};
std::vector<Provider> g_providers;
size_t g_current = 0;
NVSDK_NGX_Parameter* g_params = nullptr;
std::vector<NVSDK_NGX_Handle*> g_handles;
DWORD g_last_error_preset = 1234;

void Out(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void Out(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  EnterCriticalSection(&g_out_lock);
  std::printf("%s\n", line);
  std::fflush(stdout);
  if (g_out) {
    std::fprintf(g_out, "%s\n", line);
    std::fflush(g_out);
  }
  LeaveCriticalSection(&g_out_lock);
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::wstring InDir(const std::string& name) { return g_dir + Widen(name); }
bool IsAbsolute(const std::string& path) {
  return (path.size() > 2 && path[1] == ':') || path.rfind("\\\\", 0) == 0;
}

bool ParseU32(const std::string& text, uint32_t* out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  auto [at, error] = std::from_chars(begin, end, *out, base);
  return begin != end && error == std::errc() && at == end;
}

std::string ModuleName(const void* address) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = "";
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const char*>(address), &module) ||
      GetModuleFileNameA(module, path, sizeof(path)) == 0) {
    return "none";
  }
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

void* Export(const char* name) {
  if (g_providers.empty()) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(g_providers[g_current].module, name));
}

template <typename Fn>
Fn NeedHost(const char* name) {
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(g_host ? GetProcAddress(g_host, name) : nullptr));
  if (fn == nullptr) {
    Out("error missing-export name=%s", name);
    std::exit(3);
  }
  return fn;
}

LONG WINAPI UnhandledException(EXCEPTION_POINTERS* info) {
  const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
  Out("unhandled-exception code=0x%08lX step=%s", code, g_step.c_str());
  if (g_out) std::fclose(g_out);
  g_out = nullptr;
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The interface's own name of an NGX result, printed beside its value.
const char* ResultName(NVSDK_NGX_Result result) {
#define QVN_RESULT_NAME(name) \
  case name:                  \
    return #name;
  switch (result) {
    QVN_RESULT_NAME(NVSDK_NGX_Result_Success)
    QVN_RESULT_NAME(NVSDK_NGX_Result_Fail)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_FeatureNotSupported)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_PlatformError)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_FeatureAlreadyExists)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_FeatureNotFound)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_InvalidParameter)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_ScratchBufferTooSmall)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_NotInitialized)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_UnsupportedInputFormat)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_RWFlagMissing)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_MissingInput)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_UnableToInitializeFeature)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_OutOfDate)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_OutOfGPUMemory)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_UnsupportedFormat)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_UnableToWriteToAppDataPath)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_UnsupportedParameter)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_Denied)
    QVN_RESULT_NAME(NVSDK_NGX_Result_FAIL_NotImplemented)
  }
#undef QVN_RESULT_NAME
  return "unrecognised";
}

void PrintLog() {
  if (!qvnbed::PrintFileToStdout(InDir("quorvane.log"), "quorvane.log")) Out("log missing");
}

// ---------------------------------------------------------------------------------------------
// Direct3D 12
// ---------------------------------------------------------------------------------------------

// Interface ids are passed explicitly: these headers declare no __mingw_uuidof specialisations.
template <typename T>
void** Ppv(T** out) {
  return reinterpret_cast<void**>(out);
}

ID3D12Resource* Texture(UINT width, UINT height, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags,
                        ID3D12Device* device = nullptr, D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON) {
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
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = flags;
  ID3D12Resource* resource = nullptr;
  HRESULT hr = (device != nullptr ? device : g_device)
                   ->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                             IID_ID3D12Resource, Ppv(&resource));
  return SUCCEEDED(hr) ? resource : nullptr;
}

// The evaluate's six textures at the current sizes (the colour holds its origin and the render
// size); false when one of them could not be made.
bool CreateGameTextures() {
  constexpr D3D12_RESOURCE_STATES kInput = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  g_color = Texture(ColorWidth(), ColorHeight(), DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE, nullptr,
                    kInput);
  g_output = Texture(g_out_w, g_out_h, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
                     nullptr, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  g_depth = Texture(g_render_w, g_render_h, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE, nullptr, kInput);
  g_motion = Texture(g_render_w, g_render_h, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE, nullptr, kInput);
  g_exposure = Texture(1, 1, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE, nullptr, kInput);
  g_bias_mask = Texture(g_render_w, g_render_h, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE, nullptr, kInput);
  return g_color && g_output && g_depth && g_motion && g_exposure && g_bias_mask;
}

// The evaluate's textures by the names "param:<key>=r:<name>" takes.
ID3D12Resource* NamedTexture(const std::string& name) {
  if (name == "color") return g_color;
  if (name == "output") return g_output;
  if (name == "depth") return g_depth;
  if (name == "motion") return g_motion;
  if (name == "exposure") return g_exposure;
  if (name == "mask") return g_bias_mask;
  if (name == "other-device-mask") return g_other_device_mask;
  return nullptr;
}

// "<rw>x<rh>-><ow>x<oh>[@<x>,<y>]"
bool ParseSizes(const std::string& text_and_origin) {
  std::string text = text_and_origin;
  const size_t at = text.find('@');
  if (at != std::string::npos) {
    const std::string origin = text.substr(at + 1);
    const size_t comma = origin.find(',');
    uint32_t x = 0, y = 0;
    if (comma == std::string::npos || !ParseU32(origin.substr(0, comma), &x) || !ParseU32(origin.substr(comma + 1), &y) ||
        x > 4096 || y > 4096) {
      return false;
    }
    g_color_x = x;
    g_color_y = y;
    text = text.substr(0, at);
  }
  const size_t arrow = text.find("->");
  if (arrow == std::string::npos) return false;
  auto pair = [](const std::string& t, UINT* w, UINT* h) {
    const size_t x = t.find('x');
    uint32_t a = 0, b = 0;
    if (x == std::string::npos || !ParseU32(t.substr(0, x), &a) || !ParseU32(t.substr(x + 1), &b)) return false;
    if (a == 0 || b == 0 || a > 16384 || b > 16384) return false;
    *w = a;
    *h = b;
    return true;
  };
  return pair(text.substr(0, arrow), &g_render_w, &g_render_h) && pair(text.substr(arrow + 2), &g_out_w, &g_out_h);
}

bool CreateD3D12(const std::string& arg) {
  if (!arg.empty() && !ParseSizes(arg)) return Out("error d3d12 bad-sizes %s", arg.c_str()), false;
  HRESULT hr = D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, Ppv(&g_device));
  if (FAILED(hr)) return Out("error d3d12 stage=device hr=0x%08lX", static_cast<unsigned long>(hr)), false;
  g_interposer = new qvngpu::DeviceInterposer(g_device);  // lives as long as the process
  D3D12_COMMAND_QUEUE_DESC queue_desc{};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  hr = g_device->CreateCommandQueue(&queue_desc, IID_ID3D12CommandQueue, Ppv(&g_queue));
  if (FAILED(hr)) return Out("error d3d12 stage=queue hr=0x%08lX", static_cast<unsigned long>(hr)), false;
  hr = g_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator, Ppv(&g_allocator));
  if (FAILED(hr)) return Out("error d3d12 stage=allocator hr=0x%08lX", static_cast<unsigned long>(hr)), false;
  hr = g_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, g_allocator, nullptr, IID_ID3D12GraphicsCommandList, Ppv(&g_list));
  if (FAILED(hr)) return Out("error d3d12 stage=list hr=0x%08lX", static_cast<unsigned long>(hr)), false;
  hr = g_device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, Ppv(&g_fence));
  if (FAILED(hr)) return Out("error d3d12 stage=fence hr=0x%08lX", static_cast<unsigned long>(hr)), false;
  if (!CreateGameTextures()) return Out("error d3d12 stage=resources"), false;
  Out("d3d12 device=%p queue=%p list=%p", static_cast<void*>(g_device), static_cast<void*>(g_queue),
      static_cast<void*>(g_list));
  Out("resources color=%p output=%p depth=%p motion=%p exposure=%p mask=%p", static_cast<void*>(g_color),
      static_cast<void*>(g_output), static_cast<void*>(g_depth), static_cast<void*>(g_motion),
      static_cast<void*>(g_exposure), static_cast<void*>(g_bias_mask));
  return true;
}

// A second device and a mask texture on it.
bool CreateOtherDeviceMask() {
  HRESULT hr = D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, Ppv(&g_other_device));
  if (FAILED(hr)) return Out("error other-device hr=0x%08lX", static_cast<unsigned long>(hr)), false;
  g_other_device_mask = Texture(g_render_w, g_render_h, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE, g_other_device);
  Out("other-device device=%p mask=%p", static_cast<void*>(g_other_device), static_cast<void*>(g_other_device_mask));
  return g_other_device_mask != nullptr;
}

bool Execute() {
  if (g_list == nullptr) return Out("error execute no-device"), false;
  HRESULT hr = g_list->Close();
  if (SUCCEEDED(hr)) {
    ID3D12CommandList* lists[] = {g_list};
    g_queue->ExecuteCommandLists(1, lists);
    hr = g_queue->Signal(g_fence, ++g_fence_value);
  }
  if (SUCCEEDED(hr) && g_fence->GetCompletedValue() < g_fence_value) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = g_fence->SetEventOnCompletion(g_fence_value, event);
    if (SUCCEEDED(hr) && WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) hr = E_FAIL;
    CloseHandle(event);
  }
  if (SUCCEEDED(hr)) hr = g_allocator->Reset();
  if (SUCCEEDED(hr)) hr = g_list->Reset(g_allocator, nullptr);
  Out("execute hr=0x%08lX", static_cast<unsigned long>(hr));
  return true;
}

// ---------------------------------------------------------------------------------------------
// NGX calls
// ---------------------------------------------------------------------------------------------

// The entry of the current provider, or a failed step.
template <typename Fn>
Fn Entry(const char* name) {
  auto fn = reinterpret_cast<Fn>(Export(name));
  if (fn == nullptr) Out("error missing-export name=%s", name);
  return fn;
}

// Calls an NGX entry with the last-error preset in place and reads the last-error value right
// after; a C++ exception is reported and the step goes on.
template <typename Call>
bool CallNgx(const char* verb, Call call, NVSDK_NGX_Result* result, DWORD* last_error) {
  try {
    SetLastError(g_last_error_preset);
    *result = call();
    *last_error = GetLastError();
    return true;
  } catch (const std::exception& e) {
    Out("%s cxx-exception what=%s", verb, e.what());
  } catch (...) {
    Out("%s cxx-exception what=unknown", verb);
  }
  return false;
}

bool Alloc(const char* entry_name, const char* verb, NVSDK_NGX_Parameter** out) {
  auto fn = Entry<PFN_NVSDK_NGX_D3D12_AllocateParameters>(entry_name);
  if (fn == nullptr) return false;
  NVSDK_NGX_Parameter* object = nullptr;
  NVSDK_NGX_Result result{};
  DWORD last_error = 0;
  if (!CallNgx(verb, [&] { return fn(&object); }, &result, &last_error)) return true;
  std::string extra;
  if (object != nullptr && std::string(verb) == "caps") {
    int available = 0;
    extra = object->GetI("SuperSampling.Available", &available) == NVSDK_NGX_Result_Success
                ? " available=" + std::to_string(available)
                : " available=-";
  }
  Out("%s result=0x%08X (%s) lasterror=%lu object=%p%s", verb, static_cast<unsigned>(result), ResultName(result),
      last_error, static_cast<void*>(object), extra.c_str());
  *out = object;
  return true;
}

// The handle an evaluate or release step names: "" the last created, "null", or an index.
bool PickHandle(const std::string& arg, NVSDK_NGX_Handle** handle) {
  if (arg == "null") {
    *handle = nullptr;
    return true;
  }
  if (arg.empty()) {
    *handle = g_handles.empty() ? nullptr : g_handles.back();
    return true;
  }
  uint32_t index = 0;
  if (!ParseU32(arg, &index) || index >= g_handles.size()) return Out("error no-handle %s", arg.c_str()), false;
  *handle = g_handles[index];
  return true;
}

// ---- NGX parameter overrides, threads that run on, blocking releases ----
struct ParamOverride {
  std::string key;
  char type;  // 'u', 'i', 'f', 'r' (one of the game's textures by name) or 'n' (left out)
  std::string value;
};
std::vector<ParamOverride> g_param_overrides;
std::vector<HANDLE> g_spawned;

bool AddParamOverride(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return Out("error bad-param %s", arg.c_str()), false;
  ParamOverride o{arg.substr(0, eq), 'n', ""};
  const std::string rest = arg.substr(eq + 1);
  if (rest != "none") {
    if (rest.size() < 3 || rest[1] != ':' || (rest[0] != 'u' && rest[0] != 'i' && rest[0] != 'f' && rest[0] != 'r')) {
      return Out("error bad-param %s", arg.c_str()), false;
    }
    o.type = rest[0];
    o.value = rest.substr(2);
  }
  std::erase_if(g_param_overrides, [&](const ParamOverride& x) { return x.key == o.key; });
  g_param_overrides.push_back(o);
  return true;
}

bool LeftOut(const char* key) {
  for (const ParamOverride& o : g_param_overrides)
    if (o.type == 'n' && o.key == key) return true;
  return false;
}

// The fake's object cannot forget one key: with a key left out it is cleared before the game sets
// its own keys again.
void BeginParams() {
  for (const ParamOverride& o : g_param_overrides) {
    if (o.type == 'n') {
      g_params->Reset();
      return;
    }
  }
}

template <typename T>
void SetOwn(const char* key, T value) {
  if (!LeftOut(key)) g_params->Set(key, value);
}

void ApplyParamOverrides() {
  for (const ParamOverride& o : g_param_overrides) {
    if (o.type == 'u') {
      uint32_t v = 0;
      ParseU32(o.value, &v);
      g_params->Set(o.key.c_str(), static_cast<unsigned>(v));
    } else if (o.type == 'i') {
      g_params->Set(o.key.c_str(), std::atoi(o.value.c_str()));
    } else if (o.type == 'f') {
      g_params->Set(o.key.c_str(), static_cast<float>(std::atof(o.value.c_str())));
    } else if (o.type == 'r') {
      g_params->Set(o.key.c_str(), NamedTexture(o.value));
    }
  }
}

bool Create(const std::string& arg) {
  uint32_t feature = NVSDK_NGX_Feature_SuperSampling;
  if (!arg.empty() && !ParseU32(arg, &feature)) return Out("error bad-feature %s", arg.c_str()), false;
  auto fn = Entry<PFN_NVSDK_NGX_D3D12_CreateFeature>("NVSDK_NGX_D3D12_CreateFeature");
  if (fn == nullptr) return false;
  if (g_params == nullptr && !Alloc("NVSDK_NGX_D3D12_AllocateParameters", "alloc", &g_params)) return false;
  if (g_params != nullptr) {
    BeginParams();
    SetOwn("CreationNodeMask", 1u);
    SetOwn("VisibilityNodeMask", 1u);
    SetOwn("Width", g_render_w);
    SetOwn("Height", g_render_h);
    SetOwn("OutWidth", g_out_w);
    SetOwn("OutHeight", g_out_h);
    SetOwn("PerfQualityValue", static_cast<int>(NVSDK_NGX_PerfQuality_Value_MaxQuality));
    SetOwn("DLSS.Feature.Create.Flags",
                  static_cast<int>(NVSDK_NGX_DLSS_Feature_Flags_MVLowRes | NVSDK_NGX_DLSS_Feature_Flags_DepthInverted));
    SetOwn("DLSS.Enable.Output.Subrects", 0);
    ApplyParamOverrides();
  }
  NVSDK_NGX_Handle* handle = nullptr;
  NVSDK_NGX_Result result{};
  DWORD last_error = 0;
  if (!CallNgx("create", [&] { return fn(g_list, static_cast<NVSDK_NGX_Feature>(feature), g_params, &handle); },
               &result, &last_error)) {
    return true;
  }
  if (handle != nullptr) g_handles.push_back(handle);
  Out("create result=0x%08X (%s) lasterror=%lu handle=%p id=%s index=%d", static_cast<unsigned>(result),
      ResultName(result), last_error, static_cast<void*>(handle), handle ? std::to_string(handle->Id).c_str() : "-",
      handle ? static_cast<int>(g_handles.size()) - 1 : -1);
  return true;
}

long long g_last_evaluate_ticks = 0;  // the last evaluate call, entry to return (bench-frames)

bool Evaluate(const std::string& verb, const std::string& arg) {
  const bool c_form = verb == "evaluate_c";
  NVSDK_NGX_Handle* handle = nullptr;
  if (!PickHandle(arg, &handle)) return false;
  void* entry = Export(c_form ? "NVSDK_NGX_D3D12_EvaluateFeature_C" : "NVSDK_NGX_D3D12_EvaluateFeature");
  if (entry == nullptr) {
    return Out("error missing-export name=%s",
               c_form ? "NVSDK_NGX_D3D12_EvaluateFeature_C" : "NVSDK_NGX_D3D12_EvaluateFeature"),
           false;
  }
  if (g_params != nullptr) {
    BeginParams();
    SetOwn("Color", g_color);
    SetOwn("Output", g_output);
    SetOwn("Depth", g_depth);
    SetOwn("MotionVectors", g_motion);
    SetOwn("Jitter.Offset.X", 0.25f);
    SetOwn("Jitter.Offset.Y", -0.25f);
    SetOwn("Sharpness", 0.0f);
    SetOwn("Reset", 0);
    SetOwn("MV.Scale.X", 1.0f);
    SetOwn("MV.Scale.Y", 1.0f);
    SetOwn("ExposureTexture", g_exposure);
    SetOwn("DLSS.Pre.Exposure", 1.0f);
    SetOwn("DLSS.Input.Bias.Current.Color.Mask", g_bias_mask);
    SetOwn("DLSS.Render.Subrect.Dimensions.Width", g_render_w);
    SetOwn("DLSS.Render.Subrect.Dimensions.Height", g_render_h);
    SetOwn("DLSS.Input.Color.Subrect.Base.X", g_color_x);
    SetOwn("DLSS.Input.Color.Subrect.Base.Y", g_color_y);
    SetOwn("DLSS.Input.Depth.Subrect.Base.X", 0u);
    SetOwn("DLSS.Input.Depth.Subrect.Base.Y", 0u);
    SetOwn("DLSS.Input.MV.Subrect.Base.X", 0u);
    SetOwn("DLSS.Input.MV.Subrect.Base.Y", 0u);
    SetOwn("DLSS.Output.Subrect.Base.X", 0u);
    SetOwn("DLSS.Output.Subrect.Base.Y", 0u);
    SetOwn("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0u);
    SetOwn("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", 0u);
    ApplyParamOverrides();
  }
  NVSDK_NGX_Result result{};
  DWORD last_error = 0;
  bool returned;
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  if (c_form) {
    auto fn = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature_C>(entry);
    returned = CallNgx(verb.c_str(), [&] { return fn(g_list, handle, g_params, nullptr); }, &result, &last_error);
  } else {
    auto fn = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(entry);
    returned = CallNgx(verb.c_str(), [&] { return fn(g_list, handle, g_params, nullptr); }, &result, &last_error);
  }
  QueryPerformanceCounter(&end);
  g_last_evaluate_ticks = end.QuadPart - start.QuadPart;
  if (returned) {
    Out("%s result=0x%08X (%s) lasterror=%lu handle=%p", verb.c_str(), static_cast<unsigned>(result),
        ResultName(result), last_error, static_cast<void*>(handle));
  }
  return true;
}

bool Release(const std::string& arg) {
  NVSDK_NGX_Handle* handle = nullptr;
  if (!PickHandle(arg, &handle)) return false;
  auto fn = Entry<PFN_NVSDK_NGX_D3D12_ReleaseFeature>("NVSDK_NGX_D3D12_ReleaseFeature");
  if (fn == nullptr) return false;
  NVSDK_NGX_Result result{};
  DWORD last_error = 0;
  if (CallNgx("release", [&] { return fn(handle); }, &result, &last_error)) {
    Out("release result=0x%08X (%s) lasterror=%lu handle=%p", static_cast<unsigned>(result), ResultName(result),
        last_error, static_cast<void*>(handle));
  }
  return true;
}

bool Destroy() {
  auto fn = Entry<PFN_NVSDK_NGX_D3D12_DestroyParameters>("NVSDK_NGX_D3D12_DestroyParameters");
  if (fn == nullptr) return false;
  NVSDK_NGX_Result result{};
  DWORD last_error = 0;
  NVSDK_NGX_Parameter* object = g_params;
  if (CallNgx("destroy", [&] { return fn(object); }, &result, &last_error)) {
    Out("destroy result=0x%08X (%s) lasterror=%lu object=%p", static_cast<unsigned>(result), ResultName(result),
        last_error, static_cast<void*>(object));
    if (result == NVSDK_NGX_Result_Success) g_params = nullptr;
  }
  return true;
}


// ---------------------------------------------------------------------------------------------
// Queues and command lists
// ---------------------------------------------------------------------------------------------

struct GameQueue {
  ID3D12CommandQueue* queue = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  bool open = true;
};
GameQueue g_compute_queue;
qvnsynth::SynthObject g_synthetic_queue = qvnsynth::MakeSynthQueue();
qvnsynth::SynthObject g_synthetic_list = qvnsynth::MakeSynthList<7>();

GameQueue* PickQueue(const std::string& name) {
  static GameQueue direct;
  if (g_device == nullptr) return nullptr;
  if (name == "direct") {
    direct.queue = g_queue;
    direct.allocator = g_allocator;
    if (direct.list == nullptr && g_list != nullptr) direct.list = g_list;
    return &direct;
  }
  if (name == "compute" && g_compute_queue.queue != nullptr) return &g_compute_queue;
  return nullptr;
}

bool NewList(GameQueue* q) {
  HRESULT hr = g_device->CreateCommandList(0, q->type, q->allocator, nullptr, IID_ID3D12GraphicsCommandList,
                                           Ppv(&q->list));
  q->open = SUCCEEDED(hr);
  if (q->type == D3D12_COMMAND_LIST_TYPE_DIRECT) g_list = q->list;
  return SUCCEEDED(hr);
}

bool WaitQueue(GameQueue* q) {
  HRESULT hr = q->queue->Signal(g_fence, ++g_fence_value);
  if (SUCCEEDED(hr) && g_fence->GetCompletedValue() < g_fence_value) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = g_fence->SetEventOnCompletion(g_fence_value, event);
    if (SUCCEEDED(hr) && WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) hr = E_FAIL;
    CloseHandle(event);
  }
  return SUCCEEDED(hr);
}

// The queue and command-list steps; *handled is false for any other verb.
bool SubmissionStep(const std::string& verb, const std::string& arg, bool* handled) {
  *handled = true;
  if (verb == "queues") {
    if (g_device == nullptr) return Out("error queues no-device"), false;
    GameQueue& q = g_compute_queue;
    q.type = D3D12_COMMAND_LIST_TYPE_COMPUTE;
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = q.type;
    HRESULT hr = g_device->CreateCommandQueue(&desc, IID_ID3D12CommandQueue, Ppv(&q.queue));
    if (SUCCEEDED(hr)) hr = g_device->CreateCommandAllocator(q.type, IID_ID3D12CommandAllocator, Ppv(&q.allocator));
    if (SUCCEEDED(hr) && !NewList(&q)) hr = E_FAIL;
    Out("queues compute=%p list=%p hr=0x%08lX", static_cast<void*>(q.queue), static_cast<void*>(q.list),
        static_cast<unsigned long>(hr));
    return SUCCEEDED(hr);
  }
  if (verb == "host-queue" || verb == "host-list") {
    void* native = nullptr;
    if (arg == "synthetic") {
      native = verb == "host-queue" ? static_cast<void*>(&g_synthetic_queue) : static_cast<void*>(&g_synthetic_list);
    } else if (GameQueue* q = PickQueue(arg)) {
      native = verb == "host-queue" ? static_cast<void*>(q->queue) : static_cast<void*>(q->list);
    } else {
      return Out("error %s %s", verb.c_str(), arg.c_str()), false;
    }
    if (verb == "host-queue") {
      NeedHost<PFN_FakeHost_SetNativeObjects>("FakeHost_SetNativeObjects")(reinterpret_cast<uint64_t>(g_device),
                                                                            reinterpret_cast<uint64_t>(native), 0);
    } else {
      NeedHost<PFN_FakeHost_SetNativeCommandList>("FakeHost_SetNativeCommandList")(reinterpret_cast<uint64_t>(native));
    }
    return true;
  }
  GameQueue* q = PickQueue(arg);
  if (verb != "submit" && verb != "submit-twice" && verb != "wait" && verb != "reset" && verb != "destroy-list" &&
      verb != "list") {
    *handled = false;
    return false;
  }
  if (q == nullptr) return Out("error %s no-queue %s", verb.c_str(), arg.c_str()), false;
  if (verb == "submit" || verb == "submit-twice") {
    if (q->list == nullptr) return Out("error submit no-list %s", arg.c_str()), false;
    HRESULT hr = q->open ? q->list->Close() : S_OK;
    q->open = false;
    if (SUCCEEDED(hr)) {
      ID3D12CommandList* lists[] = {q->list, q->list};
      q->queue->ExecuteCommandLists(verb == "submit" ? 1 : 2, lists);
    }
    Out("%s %s hr=0x%08lX", verb.c_str(), arg.c_str(), static_cast<unsigned long>(hr));
  } else if (verb == "wait") {
    Out("wait %s ok=%d", arg.c_str(), WaitQueue(q));
  } else if (verb == "reset") {
    if (q->list == nullptr) return Out("error reset no-list %s", arg.c_str()), false;
    // The allocator is reset only when the list is closed: an open list is still using it.
    HRESULT hr = q->open ? S_OK : q->allocator->Reset();
    if (SUCCEEDED(hr)) hr = q->list->Reset(q->allocator, nullptr);
    if (SUCCEEDED(hr)) q->open = true;
    Out("reset %s hr=0x%08lX", arg.c_str(), static_cast<unsigned long>(hr));
  } else if (verb == "destroy-list") {
    if (q->list == nullptr) return Out("error destroy-list no-list %s", arg.c_str()), false;
    if (g_host != nullptr) {
      NeedHost<PFN_FakeHost_SetNativeCommandList>("FakeHost_SetNativeCommandList")(reinterpret_cast<uint64_t>(q->list));
      NeedHost<PFN_FakeHost_FireEvent>("FakeHost_FireEvent")("destroy_command_list", 0);
    }
    const ULONG left = q->list->Release();
    q->list = nullptr;
    if (q->type == D3D12_COMMAND_LIST_TYPE_DIRECT) g_list = nullptr;
    Out("destroy-list %s refs=%lu", arg.c_str(), left);
  } else if (verb == "list") {
    if (!WaitQueue(q) || FAILED(q->allocator->Reset()) || !NewList(q)) return Out("error list %s", arg.c_str()), false;
    Out("list %s list=%p", arg.c_str(), static_cast<void*>(q->list));
  }
  return true;
}


// ---------------------------------------------------------------------------------------------
// Frames: the picture, the game's own state, the presented read-back and what it shows
// ---------------------------------------------------------------------------------------------

uint16_t FloatToHalf(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 65504.0f) return 0x7BFF;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const int e = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if (e <= 0) return 0;
  const uint32_t mantissa = (bits & 0x7FFFFF) + 0x1000;
  return static_cast<uint16_t>((static_cast<uint32_t>(e) << 10) + (mantissa >> 13));
}

UINT Pitch(UINT width) { return (width * 8 + 255) / 256 * 256; }

ID3D12Resource* Buffer(UINT64 bytes, D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state) {
  return qvntest::CreateCommitted(g_device, type, qvntest::BufferDesc(bytes), state);
}

void Barrier(ID3D12Resource* r, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  qvntest::RecordTransition(g_list, r, before, after);
}

void Footprint(D3D12_TEXTURE_COPY_LOCATION* at, ID3D12Resource* buffer, UINT width, UINT height) {
  *at = {};
  at->pResource = buffer;
  at->Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  at->PlacedFootprint.Footprint = {DXGI_FORMAT_R16G16B16A16_FLOAT, width, height, 1, Pitch(width)};
}

void CopyTextureToBuffer(ID3D12Resource* texture, ID3D12Resource* buffer, UINT width, UINT height) {
  D3D12_TEXTURE_COPY_LOCATION dst;
  Footprint(&dst, buffer, width, height);
  D3D12_TEXTURE_COPY_LOCATION src{};
  src.pResource = texture;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  g_list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}

// The picture's colour at (x, y) of a w x h image: a gradient (red across, green down) with a
// yellow disc, a blue bar and a white stripe.
void PictureTexel(UINT x, UINT y, UINT w, UINT h, float rgba[4]) {
  const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
  rgba[0] = 0.15f + 0.6f * u;
  rgba[1] = 0.1f + 0.5f * v;
  rgba[2] = 0.35f;
  rgba[3] = 1.0f;
  const float dx = (u - 0.3f) * w, dy = (v - 0.55f) * h;
  if (dx * dx + dy * dy < (0.25f * h) * (0.25f * h)) rgba[0] = 0.95f, rgba[1] = 0.85f, rgba[2] = 0.1f;
  if (u > 0.62f && u < 0.82f && v > 0.3f && v < 0.85f) rgba[0] = 0.1f, rgba[1] = 0.25f, rgba[2] = 0.95f;
  if (std::fabs((u - v) - 0.1f) < 0.015f) rgba[0] = rgba[1] = rgba[2] = 0.9f;
}

// Set by "host-wraps-queue": the host's queue and command list are the game's direct ones and
// the game's frame submissions raise the host's command-list events.
bool g_host_wraps_queue = false;

void FireHostEvent(const char* name) {
  if (g_host_wraps_queue) NeedHost<PFN_FakeHost_FireEvent>("FakeHost_FireEvent")(name, 0);
}

bool SubmitAndWait() {
  HRESULT hr = g_list->Close();
  if (SUCCEEDED(hr)) {
    ID3D12CommandList* lists[] = {g_list};
    FireHostEvent("execute_command_list");
    g_queue->ExecuteCommandLists(1, lists);
    hr = g_queue->Signal(g_fence, ++g_fence_value);
  }
  if (SUCCEEDED(hr) && g_fence->GetCompletedValue() < g_fence_value) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = g_fence->SetEventOnCompletion(g_fence_value, event);
    if (SUCCEEDED(hr) && WaitForSingleObject(event, 20000) != WAIT_OBJECT_0) hr = E_FAIL;
    CloseHandle(event);
  }
  if (SUCCEEDED(hr)) hr = g_allocator->Reset();
  if (SUCCEEDED(hr)) hr = g_list->Reset(g_allocator, nullptr);
  if (SUCCEEDED(hr)) FireHostEvent("reset_command_list");
  return SUCCEEDED(hr);
}

// The colour input's texels as the picture step uploaded them (empty before it).
std::vector<uint64_t> g_picture;

bool Picture() {
  if (g_color == nullptr) return Out("error picture no-device"), false;
  const UINT w = ColorWidth(), h = ColorHeight();
  ID3D12Resource* upload = Buffer(UINT64{Pitch(w)} * h, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
  uint8_t* bytes = nullptr;
  if (upload == nullptr || FAILED(upload->Map(0, nullptr, reinterpret_cast<void**>(&bytes)))) {
    return Out("error picture upload"), false;
  }
  for (UINT y = 0; y < h; ++y)
    for (UINT x = 0; x < w; ++x) {
      // The picture in the active subrect, a dark grey around it.
      float rgba[4] = {0.05f, 0.05f, 0.05f, 1.0f};
      if (x >= g_color_x && y >= g_color_y) PictureTexel(x - g_color_x, y - g_color_y, g_render_w, g_render_h, rgba);
      const uint16_t texel[4] = {FloatToHalf(rgba[0]), FloatToHalf(rgba[1]), FloatToHalf(rgba[2]), FloatToHalf(rgba[3])};
      std::memcpy(bytes + UINT64{y} * Pitch(w) + x * 8, texel, 8);
    }
  g_picture.assign(size_t{w} * h, 0);
  for (UINT y = 0; y < h; ++y) std::memcpy(&g_picture[size_t{y} * w], bytes + UINT64{y} * Pitch(w), size_t{w} * 8);
  upload->Unmap(0, nullptr);
  Barrier(g_color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  D3D12_TEXTURE_COPY_LOCATION src;
  Footprint(&src, upload, w, h);
  D3D12_TEXTURE_COPY_LOCATION dst{};
  dst.pResource = g_color;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  g_list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  Barrier(g_color, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  const bool ok = SubmitAndWait();
  upload->Release();
  Out("picture %ux%u origin=%u,%u ok=%d", w, h, g_color_x, g_color_y, ok ? 1 : 0);
  return ok;
}

// The game's own compute state: the copy program (Source t0 -> Destination u0 over the size in
// b0) from the output into the presented texture.
struct GameState {
  ID3D12RootSignature* root = nullptr;
  ID3D12PipelineState* pipeline = nullptr;
  ID3D12DescriptorHeap* heap = nullptr;
  ID3D12Resource* presented = nullptr;  // in UNORDERED_ACCESS between frames
  ID3D12Resource* readback[2] = {};     // output, presented
  ID3D12Resource* color_readback = nullptr;  // the colour input after the frame
  bool bound = false;                   // bound on the open list
} g_state;

bool MakeGameState() {
  if (g_state.root != nullptr) return true;
  const std::vector<uint8_t> layout = qvngpu::SerializeCodecLayout(4);
  if (layout.empty() || FAILED(g_device->CreateRootSignature(0, layout.data(), layout.size(), IID_ID3D12RootSignature,
                                                             Ppv(&g_state.root)))) {
    return Out("error bind-state root-signature"), false;
  }
  D3D12_COMPUTE_PIPELINE_STATE_DESC pso{};
  pso.pRootSignature = g_state.root;
  pso.CS = {qvntestbed::kCopyProgram, qvntestbed::kCopyProgramSize};
  if (FAILED(g_device->CreateComputePipelineState(&pso, IID_ID3D12PipelineState, Ppv(&g_state.pipeline)))) {
    return Out("error bind-state pipeline"), false;
  }
  D3D12_DESCRIPTOR_HEAP_DESC heap{};
  heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap.NumDescriptors = 5;
  heap.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  if (FAILED(g_device->CreateDescriptorHeap(&heap, IID_ID3D12DescriptorHeap, Ppv(&g_state.heap)))) {
    return Out("error bind-state heap"), false;
  }
  g_state.presented = Texture(g_out_w, g_out_h, DXGI_FORMAT_R16G16B16A16_FLOAT,
                              D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, nullptr, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  for (ID3D12Resource*& r : g_state.readback) {
    r = Buffer(UINT64{Pitch(g_out_w)} * g_out_h, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
  }
  g_state.color_readback =
      Buffer(UINT64{Pitch(ColorWidth())} * ColorHeight(), D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
  if (g_state.presented == nullptr || g_state.readback[0] == nullptr || g_state.readback[1] == nullptr ||
      g_state.color_readback == nullptr) {
    return Out("error bind-state resources"), false;
  }
  const UINT step = g_device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  g_state.heap->GetCPUDescriptorHandleForHeapStart(&cpu);
  D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
  srv.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.Texture2D.MipLevels = 1;
  for (UINT i = 0; i < 4; ++i) {  // t0 is the output; t1..t3 of the layout repeat it
    D3D12_CPU_DESCRIPTOR_HANDLE at{cpu.ptr + SIZE_T{i} * step};
    g_device->CreateShaderResourceView(g_output, &srv, at);
  }
  D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
  uav.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  g_device->CreateUnorderedAccessView(g_state.presented, nullptr, &uav, D3D12_CPU_DESCRIPTOR_HANDLE{cpu.ptr + 4 * step});
  return true;
}

bool BindState() {
  if (g_list == nullptr) return Out("error bind-state no-device"), false;
  if (!MakeGameState()) return false;
  const UINT step = g_device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  g_state.heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  ID3D12DescriptorHeap* heaps[] = {g_state.heap};
  g_list->SetDescriptorHeaps(1, heaps);
  g_list->SetComputeRootSignature(g_state.root);
  g_list->SetComputeRootDescriptorTable(0, gpu);
  g_list->SetComputeRootDescriptorTable(1, D3D12_GPU_DESCRIPTOR_HANDLE{gpu.ptr + 4 * step});
  const UINT constants[4] = {g_out_w, g_out_h, 0, 0};
  g_list->SetComputeRoot32BitConstants(2, 4, constants, 0);
  g_list->SetPipelineState(g_state.pipeline);
  g_state.bound = true;
  Out("bind-state heap=%p root=%p pipeline=%p", static_cast<void*>(g_state.heap), static_cast<void*>(g_state.root),
      static_cast<void*>(g_state.pipeline));
  return true;
}

std::map<std::string, std::vector<uint64_t>> g_frames;  // the output read back per presented frame

float Half(uint64_t texel, int channel) {
  return qvntest::HalfToFloat(static_cast<uint16_t>(texel >> (16 * channel)));
}

std::vector<uint64_t> ReadBuffer(ID3D12Resource* buffer, UINT width, UINT height) {
  std::vector<uint64_t> texels(size_t{width} * height);
  uint8_t* mapped = nullptr;
  if (FAILED(buffer->Map(0, nullptr, reinterpret_cast<void**>(&mapped)))) return texels;
  for (UINT y = 0; y < height; ++y) std::memcpy(&texels[size_t{y} * width], mapped + UINT64{y} * Pitch(width), width * 8);
  buffer->Unmap(0, nullptr);
  return texels;
}

bool Present(const std::string& frame) {
  if (!g_state.bound) return Out("error present no-bound-state"), false;
  const UINT w = g_out_w, h = g_out_h;
  // The game's next dispatch, on what it bound before the evaluate.
  Barrier(g_output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  g_list->Dispatch((w + 15) / 16, (h + 15) / 16, 1);
  Barrier(g_output, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  Barrier(g_state.presented, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  CopyTextureToBuffer(g_output, g_state.readback[0], w, h);
  CopyTextureToBuffer(g_state.presented, g_state.readback[1], w, h);
  // The game's own colour input after everything the frame recorded.
  Barrier(g_color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  CopyTextureToBuffer(g_color, g_state.color_readback, ColorWidth(), ColorHeight());
  Barrier(g_color, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  Barrier(g_output, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  Barrier(g_state.presented, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  g_state.bound = false;
  if (!SubmitAndWait()) return Out("error present execute"), false;
  std::vector<uint64_t> output = ReadBuffer(g_state.readback[0], w, h);
  const std::vector<uint64_t> presented = ReadBuffer(g_state.readback[1], w, h);
  size_t equal = 0;
  for (size_t i = 0; i < output.size(); ++i) equal += output[i] == presented[i];
  // The genuine upscale of the picture, texel by texel, where no mark lies: rows 1.. outside the
  // squares' band.
  size_t picture = 0, compared = 0;
  for (UINT y = 1; y < h; ++y)
    for (UINT x = 0; x < w; ++x) {
      if (y >= 16 && y < 28) continue;
      float rgba[4];
      PictureTexel(static_cast<UINT>(uint64_t{x} * g_render_w / w), static_cast<UINT>(uint64_t{y} * g_render_h / h),
                   g_render_w, g_render_h, rgba);
      const uint64_t want = uint64_t{FloatToHalf(rgba[0])} | uint64_t{FloatToHalf(rgba[1])} << 16 |
                            uint64_t{FloatToHalf(rgba[2])} << 32 | uint64_t{FloatToHalf(rgba[3])} << 48;
      ++compared;
      picture += output[size_t{y} * w + x] == want;
    }
  // The colour input bit for bit against the picture uploaded into it.
  const std::vector<uint64_t> color = ReadBuffer(g_state.color_readback, ColorWidth(), ColorHeight());
  std::string color_equal = "-";
  if (g_picture.size() == color.size()) {
    size_t same = 0;
    for (size_t i = 0; i < color.size(); ++i) same += color[i] == g_picture[i];
    color_equal = std::to_string(same) + "/" + std::to_string(color.size());
  }
  g_frames[frame] = std::move(output);
  Out("present frame=%s texels=%zu next-dispatch-equal=%zu picture-equal=%zu/%zu color-equal=%s", frame.c_str(),
      presented.size(), equal, picture, compared, color_equal.c_str());
  return true;
}

// The marks of the fake feature-18 runtime in a w x h image: row 0 begins with one pixel (id, n,
// 0, 1) per pass, newest first; square k (12x12 at (16 + 24 k, 16)) holds (I, I, I, 1).
// "passes=<n> row0=<marks> squares=<squares>".
std::string MarksIn(const std::vector<uint64_t>& t, UINT w, UINT h) {
  std::string row0;
  int passes = 0;
  for (UINT x = 0; x < w; ++x) {
    const float r = Half(t[x], 0), g = Half(t[x], 1), b = Half(t[x], 2), a = Half(t[x], 3);
    if (!(r >= 1.0f && g >= 1.0f && b == 0.0f && a == 1.0f && r == std::floor(r) && g == std::floor(g))) break;
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s%d,%d", passes ? ";" : "", static_cast<int>(r), static_cast<int>(g));
    row0 += cell;
    ++passes;
  }
  std::string squares;
  int found = 0;
  for (UINT k = 0; 16 + 24 * k + 12 <= w && 28 <= h; ++k) {
    const uint64_t first = t[size_t{16} * w + 16 + 24 * k];
    bool uniform = true;
    for (UINT y = 16; y < 28 && uniform; ++y)
      for (UINT x = 16 + 24 * k; x < 28 + 24 * k; ++x) uniform &= t[size_t{y} * w + x] == first;
    const float r = Half(first, 0);
    if (!uniform || r != Half(first, 1) || r != Half(first, 2) || Half(first, 3) != 1.0f) continue;
    char cell[48];
    std::snprintf(cell, sizeof cell, "%s%u:%.3f", found ? ";" : "", k, r);
    squares += cell;
    ++found;
  }
  return "passes=" + std::to_string(passes) + " row0=" + (passes ? row0 : "none") +
         " squares=" + (found ? squares : "none");
}

bool Marks(const std::string& frame) {
  auto it = g_frames.find(frame);
  if (it == g_frames.end()) return Out("error marks no-frame %s", frame.c_str()), false;
  Out("marks frame=%s %s", frame.c_str(), MarksIn(it->second, g_out_w, g_out_h).c_str());
  return true;
}

// The render-resolution colour the genuine evaluate read, as its nearest-neighbour upscale into
// the output shows it: render texel (x, y) is output texel (X, Y), the first whose source
// (X * rw / ow, Y * rh / oh) it is. "render-marks frame=<f> <marks> picture-equal=<a>/<b>
// upscale-equal=<c>/<d>": the marks in that colour, its texels equal to the picture where no mark
// lies (rows 1.. outside the squares' band 16..27), and the output texels equal to the colour at
// their source (all of them when the output is the upscale of one render-size picture).
bool RenderMarks(const std::string& frame) {
  auto it = g_frames.find(frame);
  if (it == g_frames.end()) return Out("error render-marks no-frame %s", frame.c_str()), false;
  const std::vector<uint64_t>& out = it->second;
  const UINT rw = g_render_w, rh = g_render_h, ow = g_out_w, oh = g_out_h;
  if (ow < rw || oh < rh) return Out("error render-marks sizes"), false;
  std::vector<uint64_t> color(size_t{rw} * rh);
  for (UINT y = 0; y < rh; ++y)
    for (UINT x = 0; x < rw; ++x) {
      const UINT ox = static_cast<UINT>((uint64_t{x} * ow + rw - 1) / rw);
      const UINT oy = static_cast<UINT>((uint64_t{y} * oh + rh - 1) / rh);
      color[size_t{y} * rw + x] = out[size_t{oy} * ow + ox];
    }
  size_t upscale = 0;
  for (UINT y = 0; y < oh; ++y)
    for (UINT x = 0; x < ow; ++x) {
      const size_t source = size_t{static_cast<UINT>(uint64_t{y} * rh / oh)} * rw + uint64_t{x} * rw / ow;
      upscale += out[size_t{y} * ow + x] == color[source];
    }
  size_t picture = 0, compared = 0;
  if (g_picture.size() == size_t{ColorWidth()} * ColorHeight()) {
    for (UINT y = 1; y < rh; ++y)
      for (UINT x = 0; x < rw; ++x) {
        if (y >= 16 && y < 28) continue;
        ++compared;
        picture += color[size_t{y} * rw + x] == g_picture[size_t{g_color_y + y} * ColorWidth() + g_color_x + x];
      }
  }
  Out("render-marks frame=%s %s picture-equal=%zu/%zu upscale-equal=%zu/%zu", frame.c_str(),
      MarksIn(color, rw, rh).c_str(), picture, compared, upscale, out.size());
  return true;
}

bool Png(const std::string& arg) {
  const size_t colon = arg.find(':');
  const std::string frame = arg.substr(0, colon);
  auto it = g_frames.find(frame);
  if (colon == std::string::npos || it == g_frames.end()) return Out("error png %s", arg.c_str()), false;
  const std::string file = arg.substr(colon + 1);
  std::vector<uint8_t> rgb(it->second.size() * 3);
  for (size_t i = 0; i < it->second.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      const float v = Half(it->second[i], c);
      rgb[i * 3 + c] = static_cast<uint8_t>(std::lround(255.0f * (v > 1.0f ? 1.0f : v > 0.0f ? v : 0.0f)));
    }
  std::string bytes;
  const int ok = stbi_write_png_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
      &bytes, static_cast<int>(g_out_w), static_cast<int>(g_out_h), 3, rgb.data(), static_cast<int>(g_out_w) * 3);
  FILE* out = ok ? _wfopen((IsAbsolute(file) ? Widen(file) : InDir(file)).c_str(), L"wb") : nullptr;
  const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out) std::fclose(out);
  Out("png frame=%s file=%s bytes=%zu ok=%d", frame.c_str(), file.c_str(), bytes.size(), written ? 1 : 0);
  return written;
}

template <typename Fn>
Fn ModuleExport(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(m ? GetProcAddress(m, name) : nullptr));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The device's own recording calls the add-on makes into the game's list: while bench-frames
// runs, the list implementation's Dispatch, copy, barrier and UAV-clear entries are timed when the
// call comes from the add-on's module (the provider and the feature-18 runtime have their own
// figures). The add-on's state-setting calls are not among them: the add-on hooks those entries'
// code, so their time stays in the add-on's figure.
namespace driver_timer {
uintptr_t g_addon_begin = 0, g_addon_end = 0;
long long g_ticks = 0;
int g_calls = 0;
void** g_table = nullptr;
void* g_saved[64] = {};

bool FromAddon(void* return_address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(return_address);
  return a >= g_addon_begin && a < g_addon_end;
}
long long Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}
// Calls the saved entry of `slot`, timed when the caller is the add-on.
template <size_t slot, typename... Args>
void STDMETHODCALLTYPE Timed(ID3D12GraphicsCommandList* list, Args... args) {
  using Fn = void(STDMETHODCALLTYPE*)(ID3D12GraphicsCommandList*, Args...);
  const Fn genuine = reinterpret_cast<Fn>(g_saved[slot]);
  if (!FromAddon(__builtin_return_address(0))) return genuine(list, args...);
  const long long t0 = Now();
  genuine(list, args...);
  g_ticks += Now() - t0;
  ++g_calls;
}
template <size_t slot, typename... Args>
void* EntryFor(void (STDMETHODCALLTYPE ID3D12GraphicsCommandList::*)(Args...)) {
  return reinterpret_cast<void*>(&Timed<slot, Args...>);
}

void Patch(size_t slot, void* entry) {
  DWORD old = 0;
  if (!VirtualProtect(&g_table[slot], sizeof(void*), PAGE_EXECUTE_READWRITE, &old)) return;
  g_saved[slot] = g_table[slot];
  g_table[slot] = entry;
  VirtualProtect(&g_table[slot], sizeof(void*), old, &old);
}

// Once per process, on the game's list implementation; false when the add-on is not loaded.
bool Install() {
  if (g_table != nullptr) return true;
  const HMODULE addon = GetModuleHandleW(L"quorvane.addon64");
  if (addon == nullptr || g_list == nullptr) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(addon);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(addon) + dos->e_lfanew);
  g_addon_begin = reinterpret_cast<uintptr_t>(addon);
  g_addon_end = g_addon_begin + nt->OptionalHeader.SizeOfImage;
  g_table = *reinterpret_cast<void***>(g_list);
  // The interface-table slots of ID3D12GraphicsCommandList.
  Patch(14, EntryFor<14>(&ID3D12GraphicsCommandList::Dispatch));
  Patch(15, EntryFor<15>(&ID3D12GraphicsCommandList::CopyBufferRegion));
  Patch(16, EntryFor<16>(&ID3D12GraphicsCommandList::CopyTextureRegion));
  Patch(17, EntryFor<17>(&ID3D12GraphicsCommandList::CopyResource));
  Patch(26, EntryFor<26>(&ID3D12GraphicsCommandList::ResourceBarrier));
  Patch(49, EntryFor<49>(&ID3D12GraphicsCommandList::ClearUnorderedAccessViewUint));
  Patch(50, EntryFor<50>(&ID3D12GraphicsCommandList::ClearUnorderedAccessViewFloat));
  return true;
}
}  // namespace driver_timer

// The performance counter's own cost in ticks: the median over batches of back-to-back reads. A
// timed call's span holds about one such cost beside the call's work (from the first read's
// sample to the second's), and about one more lies outside the span (into the first read and out
// of the second).
double CounterCostTicks() {
  std::vector<double> batches;
  for (int batch = 0; batch < 9; ++batch) {
    constexpr int kReads = 2000;
    LARGE_INTEGER start, t, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < kReads; ++i) QueryPerformanceCounter(&t);
    QueryPerformanceCounter(&end);
    batches.push_back(static_cast<double>(end.QuadPart - start.QuadPart) / (kReads + 1));
  }
  return Median(batches);
}

// n frames after `warm` warm-up frames: the evaluate's time around the call, the provider's own
// and the feature-18 runtime's own, each frame measured in one call so the figures interleave.
bool BenchFrames(const std::string& arg) {
  const size_t colon = arg.find(':');
  const size_t third = colon == std::string::npos ? std::string::npos : arg.find(':', colon + 1);
  const std::string mode = third == std::string::npos ? "" : arg.substr(third + 1);
  uint32_t n = 0, warm = 0;
  if (colon == std::string::npos || !ParseU32(arg.substr(0, colon), &n) ||
      !ParseU32(arg.substr(colon + 1, third == std::string::npos ? std::string::npos : third - colon - 1), &warm) ||
      n == 0 || (!mode.empty() && mode != "untimed")) {
    return Out("error bench-frames %s", arg.c_str()), false;
  }
  auto provider = reinterpret_cast<PFN_FakeNgx_EvaluateTicks>(Export("FakeNgx_EvaluateTicks"));
  if (provider == nullptr) return Out("error missing-export name=FakeNgx_EvaluateTicks"), false;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double us = 1e6 / static_cast<double>(frequency.QuadPart);
  std::vector<double> total, genuine, runtime, added, driver, added_without_driver, param, added_without_param;
  int fewest_passes = INT_MAX, most_passes = 0, fewest_calls = INT_MAX, most_calls = 0;
  long long fewest_param_calls = LLONG_MAX, most_param_calls = 0;
  const bool timed = mode != "untimed" && driver_timer::Install();
  // The provider's parameter objects time their own methods when the add-on calls them.
  auto time_params = reinterpret_cast<PFN_FakeNgx_TimeParameterCallsFrom>(Export("FakeNgx_TimeParameterCallsFrom"));
  auto param_ticks = reinterpret_cast<PFN_FakeNgx_ParameterTicks>(Export("FakeNgx_ParameterTicks"));
  auto param_calls = reinterpret_cast<PFN_FakeNgx_ParameterCalls>(Export("FakeNgx_ParameterCalls"));
  const bool params_timed = timed && time_params != nullptr && param_ticks != nullptr && param_calls != nullptr;
  // The timers' own cost, kept out of the parameter objects' figure and the add-on's without them.
  const double counter_cost = CounterCostTicks();
  if (params_timed) {
    time_params(reinterpret_cast<const void*>(driver_timer::g_addon_begin),
                reinterpret_cast<const void*>(driver_timer::g_addon_end));
  }
  for (uint32_t i = 0; i < warm + n; ++i) {
    auto runtime_ticks =
        ModuleExport<PFN_FakeDlssnr_EvaluateTicks>(L"nvngx_dlssnr.dll", "FakeDlssnr_EvaluateTicks");
    auto runtime_calls = ModuleExport<PFN_FakeDlssnr_CallCount>(L"nvngx_dlssnr.dll", "FakeDlssnr_CallCount");
    if (!BindState()) return false;
    const int c0 = runtime_calls ? runtime_calls("evaluate") : 0;
    const long long p0 = provider(), r0 = runtime_ticks ? runtime_ticks() : 0;
    const long long d0 = driver_timer::g_ticks;
    const int n0 = driver_timer::g_calls;
    const long long q0 = params_timed ? param_ticks() : 0, m0 = params_timed ? param_calls() : 0;
    if (!Evaluate("evaluate", "")) return false;
    const long long q1 = params_timed ? param_ticks() : 0, m1 = params_timed ? param_calls() : 0;
    const long long p1 = provider(), r1 = runtime_ticks ? runtime_ticks() : 0;
    const long long d1 = driver_timer::g_ticks;
    const int n1 = driver_timer::g_calls;
    const int c1 = runtime_calls ? runtime_calls("evaluate") : 0;
    g_state.bound = false;
    if (!SubmitAndWait()) return Out("error bench-frames execute"), false;
    if (i < warm) continue;
    total.push_back(g_last_evaluate_ticks * us);
    genuine.push_back((p1 - p0) * us);
    runtime.push_back((r1 - r0) * us);
    added.push_back(total.back() - genuine.back() - runtime.back());
    driver.push_back((d1 - d0) * us);
    added_without_driver.push_back(added.back() - driver.back());
    // Inside the parameter spans one counter read per call is the timer's; outside every timed
    // call (the device's and the parameter objects') about one more.
    param.push_back((q1 - q0 - (m1 - m0) * counter_cost) * us);
    added_without_param.push_back(added_without_driver.back() - (q1 - q0) * us -
                                  (static_cast<double>(n1 - n0) + static_cast<double>(m1 - m0)) * counter_cost * us);
    fewest_param_calls = std::min(fewest_param_calls, m1 - m0);
    most_param_calls = std::max(most_param_calls, m1 - m0);
    fewest_calls = std::min(fewest_calls, n1 - n0);
    most_calls = std::max(most_calls, n1 - n0);
    fewest_passes = std::min(fewest_passes, c1 - c0);
    most_passes = std::max(most_passes, c1 - c0);
  }
  auto line = [&](const char* name, const std::vector<double>& v) {
    Out("bench %s median_us=%.1f min_us=%.1f frames=%zu", name, Median(v), *std::min_element(v.begin(), v.end()),
        v.size());
  };
  line("evaluate-call", total);
  line("genuine-evaluate", genuine);
  line("feature18-runtime", runtime);
  line("added", added);
  if (timed) {
    line("device-calls", driver);
    line("added-without-device-calls", added_without_driver);
    Out("bench device-call-count min=%d max=%d", fewest_calls, most_calls);
  }
  if (params_timed) {
    line("param-calls", param);
    line("added-without-device-and-param-calls", added_without_param);
    Out("bench param-call-count min=%lld max=%lld", fewest_param_calls, most_param_calls);
    Out("bench counter-read-cost ns=%.1f", counter_cost * us * 1000.0);
  }
  Out("bench passes min=%d max=%d", fewest_passes, most_passes);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The swapchain the host presents
// ---------------------------------------------------------------------------------------------

std::vector<ID3D12Resource*> g_back_buffers;
uint32_t g_swap_space = 1;
std::vector<uint64_t> g_last_backbuffer_copy;  // what "backbuffer" copied (the output)

bool MakeBackBuffers(uint32_t count) {
  for (ID3D12Resource* b : g_back_buffers) b->Release();
  g_back_buffers.clear();
  std::vector<uint64_t> handles;
  for (uint32_t i = 0; i < count; ++i) {
    ID3D12Resource* b = Texture(g_out_w, g_out_h, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, nullptr, D3D12_RESOURCE_STATE_PRESENT);
    if (b == nullptr) return Out("error swapchain back-buffer"), false;
    g_back_buffers.push_back(b);
    handles.push_back(reinterpret_cast<uint64_t>(b));
  }
  NeedHost<PFN_FakeHost_SetSwapchain>("FakeHost_SetSwapchain")(handles.data(), count, g_out_w, g_out_h, g_swap_space);
  return true;
}

ID3D12Resource* CurrentBackBuffer() {
  return reinterpret_cast<ID3D12Resource*>(NeedHost<PFN_FakeHost_CurrentBackBuffer>("FakeHost_CurrentBackBuffer")());
}

bool SwapchainStep(const std::string& verb, const std::string& arg, bool* handled) {
  *handled = true;
  if (verb == "swapchain") {
    const size_t colon = arg.find(':');
    uint32_t count = 0;
    if (g_device == nullptr || g_host == nullptr || colon == std::string::npos ||
        !ParseU32(arg.substr(0, colon), &count) || !ParseU32(arg.substr(colon + 1), &g_swap_space) || count == 0 ||
        count > 3) {
      return Out("error swapchain %s", arg.c_str()), false;
    }
    if (!MakeBackBuffers(count)) return false;
    const int immediate = NeedHost<PFN_FakeHost_CreateImmediateCommandList>("FakeHost_CreateImmediateCommandList")();
    Out("swapchain buffers=%u size=%ux%u space=%u immediate=%d", count, g_out_w, g_out_h, g_swap_space, immediate);
    return immediate == 1;
  }
  if (verb == "backbuffer" || verb == "read-backbuffer") {
    ID3D12Resource* buffer = CurrentBackBuffer();
    if (buffer == nullptr || !MakeGameState()) return Out("error %s no-swapchain", verb.c_str()), false;
    const UINT w = g_out_w, h = g_out_h;
    if (verb == "backbuffer") {
      Barrier(g_output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
      Barrier(buffer, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_DEST);
      g_list->CopyResource(buffer, g_output);
      CopyTextureToBuffer(g_output, g_state.readback[0], w, h);
      Barrier(buffer, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT);
      Barrier(g_output, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      g_state.bound = false;
      if (!SubmitAndWait()) return Out("error backbuffer execute"), false;
      g_last_backbuffer_copy = ReadBuffer(g_state.readback[0], w, h);
      Out("backbuffer copied=%zu", g_last_backbuffer_copy.size());
      return true;
    }
    if (arg.empty()) return Out("error read-backbuffer no-frame"), false;
    Barrier(buffer, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE);
    CopyTextureToBuffer(buffer, g_state.readback[1], w, h);
    Barrier(buffer, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT);
    g_state.bound = false;
    if (!SubmitAndWait()) return Out("error read-backbuffer execute"), false;
    std::vector<uint64_t> texels = ReadBuffer(g_state.readback[1], w, h);
    size_t equal = 0;
    for (size_t i = 0; i < texels.size() && i < g_last_backbuffer_copy.size(); ++i)
      equal += texels[i] == g_last_backbuffer_copy[i];
    Out("backbuffer frame=%s texels=%zu equal-output=%zu size=%ux%u", arg.c_str(), texels.size(), equal, w, h);
    g_frames[arg] = std::move(texels);
    return true;
  }
  if (verb == "guide-barriers") {
    if (g_depth == nullptr || g_host == nullptr) return Out("error guide-barriers"), false;
    const uint64_t resources[2] = {reinterpret_cast<uint64_t>(g_depth), reinterpret_cast<uint64_t>(g_motion)};
    // The host's resource_usage: by default shader_resource_non_pixel (0x40), from unordered
    // access (0x8).
    uint32_t state = 0x40;
    if (!arg.empty() && !ParseU32(arg, &state)) return Out("error guide-barriers %s", arg.c_str()), false;
    const uint32_t before[2] = {0x8, 0x8}, after[2] = {state, state};
    const int called = NeedHost<PFN_FakeHost_FireBarrier>("FakeHost_FireBarrier")(2, resources, before, after);
    Out("guide-barriers callbacks=%d", called);
    return true;
  }
  if (verb == "resize") {
    if (g_device == nullptr || g_host == nullptr) return Out("error resize"), false;
    auto fire = NeedHost<PFN_FakeHost_FireEvent>("FakeHost_FireEvent");
    fire("destroy_swapchain", 1);
    if (!ParseSizes(arg)) return Out("error resize bad-sizes %s", arg.c_str()), false;
    for (ID3D12Resource** t : {&g_color, &g_output, &g_depth, &g_motion, &g_exposure, &g_bias_mask}) {
      if (*t != nullptr) (*t)->Release();
      *t = nullptr;
    }
    // The game's own state is sized by the output: made again on its next use.
    for (IUnknown* o : std::initializer_list<IUnknown*>{g_state.root, g_state.pipeline, g_state.heap, g_state.presented,
                                                        g_state.readback[0], g_state.readback[1]})
      if (o != nullptr) o->Release();
    g_state = GameState{};
    if (!CreateGameTextures()) return Out("error resize stage=resources"), false;
    const uint32_t count = static_cast<uint32_t>(g_back_buffers.size());
    if (count > 0 && !MakeBackBuffers(count)) return false;
    fire("init_swapchain", 1);
    Out("resize %ux%u->%ux%u buffers=%u", g_render_w, g_render_h, g_out_w, g_out_h, count);
    return true;
  }
  *handled = false;
  return false;
}

// The frame steps; *handled is false for any other verb.
bool FrameStep(const std::string& verb, const std::string& arg, bool* handled) {
  *handled = true;
  if (verb == "picture") return Picture();
  if (verb == "bind-state") return BindState();
  if (verb == "present") return Present(arg);
  if (verb == "marks") return Marks(arg);
  if (verb == "render-marks") return RenderMarks(arg);
  if (verb == "png") return Png(arg);
  if (verb == "bench-frames") return BenchFrames(arg);
  if (verb == "live-objects") {
    if (g_interposer == nullptr) return Out("error live-objects no-device"), false;
    auto live = ModuleExport<PFN_FakeDlssnr_LiveHandles>(L"nvngx_dlssnr.dll", "FakeDlssnr_LiveHandles");
    Out("live-objects device=%d feature18-handles=%d", g_interposer->LiveObjects(), live ? live() : -1);
    return true;
  }
  if (verb == "dlssnr-script") {
    auto fn = ModuleExport<PFN_FakeDlssnr_SetScript>(L"nvngx_dlssnr.dll", "FakeDlssnr_SetScript");
    if (fn == nullptr) return Out("error dlssnr-script no-runtime"), false;
    Out("dlssnr-script ok=%d", fn(arg.c_str()));
    return true;
  }
  if (verb == "seam-copy-program" || verb == "seam-fault") {
    uint32_t fault = 0;
    if (verb == "seam-fault" && !ParseU32(arg, &fault)) return Out("error seam-fault %s", arg.c_str()), false;
    int ok = -1;
    if (verb == "seam-copy-program") {
      const char* const name =
          arg == "system-temporal" ? "QvnSeams_UseCopyProgramButSystemTemporalProgram" : "QvnSeams_UseCopyProgram";
      if (!arg.empty() && arg != "system-temporal") return Out("error seam-copy-program %s", arg.c_str()), false;
      if (auto fn = ModuleExport<int (*)()>(L"quorvane.addon64", name)) ok = fn();
    } else if (auto fn = ModuleExport<int (*)(uint32_t)>(L"quorvane.addon64", "QvnSeams_SetNeuralFrameFault")) {
      ok = fn(fault);
    }
    Out("%s %s ok=%d", verb.c_str(), arg.c_str(), ok);
    return ok >= 0;
  }
  *handled = false;
  return false;
}

// The game's windows: its own (the host's runtime reports it) and another one that can be put in
// front of it.
HWND g_window = nullptr;
HWND g_other_window = nullptr;

HWND MakeWindow(const wchar_t* title) {
  static const wchar_t kClass[] = L"QvnD3D12GameWindow";
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    registered = RegisterClassW(&wc) != 0;
  }
  HWND window = CreateWindowExW(0, kClass, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 180, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window != nullptr) ShowWindow(window, SW_SHOW);
  return window;
}

// Puts `window` in front and handles the messages that brings.
// The window comes to the front once the display has taken the request (asynchronous under Wine's
// X11 driver): asked again while its messages are pumped, for up to two seconds.
bool BringToFront(HWND window) {
  const ULONGLONG until = GetTickCount64() + 2000;
  do {
    SetForegroundWindow(window);
    SetActiveWindow(window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (GetForegroundWindow() == window) return true;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  } while (GetTickCount64() < until);
  return false;
}

// Replaces the value of the first "<key>=" line of a file beside the game, as an editor saves it:
// the whole text written to a temporary file and moved over the old one.
bool EditFile(const std::string& arg) {
  const size_t colon = arg.find(':');
  const size_t eq = arg.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || eq == std::string::npos) return Out("error edit-file %s", arg.c_str()), false;
  const std::string file = arg.substr(0, colon), key = arg.substr(colon + 1, eq - colon - 1), value = arg.substr(eq + 1);
  std::string text;
  if (FILE* in = _wfopen(InDir(file).c_str(), L"rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  } else {
    return Out("error edit-file no-file %s", file.c_str()), false;
  }
  bool found = false;
  for (size_t at = 0; at < text.size() && !found;) {
    const size_t end = text.find('\n', at);
    const size_t line_end = end == std::string::npos ? text.size() : end;
    if (text.compare(at, key.size() + 1, key + "=") == 0) {
      size_t value_end = line_end;
      if (value_end > at && text[value_end - 1] == '\r') --value_end;
      text.replace(at + key.size() + 1, value_end - (at + key.size() + 1), value);
      found = true;
    }
    at = line_end + 1;
  }
  const std::wstring temporary = InDir(file + ".edit");
  FILE* out = found ? _wfopen(temporary.c_str(), L"wb") : nullptr;
  const bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out) std::fclose(out);
  const bool moved = written && MoveFileExW(temporary.c_str(), InDir(file).c_str(), MOVEFILE_REPLACE_EXISTING);
  Out("edit-file file=%s key=%s value=%s found=%d written=%d", file.c_str(), key.c_str(), value.c_str(), found ? 1 : 0,
      moved ? 1 : 0);
  return moved;
}

// The steps of a running game's live changes; *handled is false for any other verb.
bool LiveStep(const std::string& verb, const std::string& arg, bool* handled) {
  *handled = true;
  if (verb == "window") {
    if (g_window == nullptr) g_window = MakeWindow(L"qvn d3d12 game");
    if (g_window == nullptr) return Out("error window %lu", GetLastError()), false;
    NeedHost<PFN_FakeHost_SetRuntimeWindow>("FakeHost_SetRuntimeWindow")(g_window);
    Out("window foreground=%d", BringToFront(g_window) ? 1 : 0);
    return true;
  }
  // "back-buffer:<w>x<h>": the host's swapchain presents a back buffer of that size (a texture of
  // the game's device).
  if (verb == "back-buffer") {
    UINT w = 0, h = 0;
    const size_t x = arg.find('x');
    if (g_device == nullptr || x == std::string::npos || !ParseU32(arg.substr(0, x), &w) ||
        !ParseU32(arg.substr(x + 1), &h)) {
      return Out("error back-buffer %s", arg.c_str()), false;
    }
    static ID3D12Resource* back_buffer = nullptr;
    if (back_buffer != nullptr) back_buffer->Release();
    back_buffer = Texture(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_NONE);
    if (back_buffer == nullptr) return Out("error back-buffer %s", arg.c_str()), false;
    NeedHost<PFN_FakeHost_SetBackBuffer>("FakeHost_SetBackBuffer")(reinterpret_cast<uint64_t>(back_buffer), w, h);
    return true;
  }
  if (verb == "other-window") {
    if (g_other_window == nullptr) g_other_window = MakeWindow(L"another application");
    if (g_other_window == nullptr) return Out("error other-window %lu", GetLastError()), false;
    Out("other-window foreground=%d", BringToFront(g_other_window) ? 1 : 0);
    return true;
  }
  if (verb == "key") {
    const size_t colon = arg.find(':');
    uint32_t vk = 0;
    const std::string state = colon == std::string::npos ? "" : arg.substr(colon + 1);
    if (!ParseU32(arg.substr(0, colon), &vk) || (state != "down" && state != "up")) {
      return Out("error key %s", arg.c_str()), false;
    }
    NeedHost<PFN_FakeHost_SetKeyDown>("FakeHost_SetKeyDown")(vk, state == "down");
    return true;
  }
  if (verb == "host-wraps-queue") {
    if (g_device == nullptr || g_host == nullptr) return Out("error host-wraps-queue"), false;
    NeedHost<PFN_FakeHost_SetNativeObjects>("FakeHost_SetNativeObjects")(reinterpret_cast<uint64_t>(g_device),
                                                                          reinterpret_cast<uint64_t>(g_queue), 0);
    NeedHost<PFN_FakeHost_SetNativeCommandList>("FakeHost_SetNativeCommandList")(reinterpret_cast<uint64_t>(g_list));
    g_host_wraps_queue = true;
    return true;
  }
  if (verb == "hold-queue" || verb == "release-queue") {
    static ID3D12Fence* hold = nullptr;
    static UINT64 value = 0;
    if (hold == nullptr &&
        FAILED(g_device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&hold)))) {
      return Out("error %s", verb.c_str()), false;
    }
    const HRESULT hr = verb == "hold-queue" ? g_queue->Wait(hold, ++value) : hold->Signal(value);
    Out("%s hr=0x%08lX", verb.c_str(), static_cast<unsigned long>(hr));
    return SUCCEEDED(hr);
  }
  if (verb == "edit-file") return EditFile(arg);
  if (verb == "seam-export-preset" || verb == "seam-load-preset") {
    const std::string path = IsAbsolute(arg) ? arg : std::string(g_dir.begin(), g_dir.end()) + arg;
    int result = -1;
    if (verb == "seam-export-preset") {
      if (auto fn = ModuleExport<int (*)(const char*)>(L"quorvane.addon64", "QvnSeams_ExportPreset")) result = fn(path.c_str());
    } else if (auto fn = ModuleExport<int (*)(const char*)>(L"quorvane.addon64", "QvnSeams_LoadPreset")) {
      result = fn(path.c_str());
    }
    Out("%s %s result=%d", verb.c_str(), arg.c_str(), result);
    return result >= 0;
  }
  *handled = false;
  return false;
}

bool Step(const std::string& step);

DWORD WINAPI StepThread(void* arg) {
  return Step(*static_cast<const std::string*>(arg)) ? 0 : 1;
}

bool Step(const std::string& step) {
  g_step = step;
  const size_t colon = step.find(':');
  const std::string verb = step.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
  bool submission_step = false;
  if (const bool ok = SubmissionStep(verb, arg, &submission_step); submission_step) return ok;
  bool frame_step = false;
  if (const bool ok = FrameStep(verb, arg, &frame_step); frame_step) return ok;
  bool live_step = false;
  if (const bool ok = LiveStep(verb, arg, &live_step); live_step) return ok;
  bool swapchain_step = false;
  if (const bool ok = SwapchainStep(verb, arg, &swapchain_step); swapchain_step) return ok;
  bool streamline_step = false;
  const qvnbed::StreamlineGameWorld streamline{g_dir, [](const char* text) { Out("%s", text); }, g_last_error_preset,
                                               g_depth, g_motion, g_color, g_output, g_list};
  if (const bool ok = qvnbed::StreamlineStep(verb, arg, streamline, &streamline_step); streamline_step) return ok;

  if (verb == "host") {
    g_host = LoadLibraryW(InDir(arg).c_str());
    if (g_host == nullptr) return Out("error load-host name=%s", arg.c_str()), false;
    NeedHost<PFN_FakeHost_SetRecordFile>("FakeHost_SetRecordFile")(InDir(arg + ".record.txt").c_str());
  } else if (verb == "host-load-addon" || verb == "host-load-addon-noinit") {
    int ok = NeedHost<PFN_FakeHost_LoadAddon>("FakeHost_LoadAddon")(InDir("quorvane.addon64").c_str(),
                                                                     verb == "host-load-addon");
    Out("host-load-addon result=%d", ok);
  } else if (verb == "host-addon-init") {
    Out("addon-init result=%d", NeedHost<PFN_FakeHost_CallAddonInit>("FakeHost_CallAddonInit")());
  } else if (verb == "host-unload-addon") {
    NeedHost<PFN_FakeHost_UnloadAddon>("FakeHost_UnloadAddon")();
  } else if (verb == "event" || verb == "timed-event") {
    const size_t second = arg.find(':');
    const std::string name = arg.substr(0, second);
    uint32_t value = 0;
    if (second != std::string::npos && !ParseU32(arg.substr(second + 1), &value)) {
      return Out("error bad-event-arg %s", arg.c_str()), false;
    }
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceCounter(&start);
    if (NeedHost<PFN_FakeHost_FireEvent>("FakeHost_FireEvent")(name.c_str(), value) < 0) {
      return Out("error unknown-event name=%s", name.c_str()), false;
    }
    QueryPerformanceCounter(&end);
    QueryPerformanceFrequency(&frequency);
    if (verb == "timed-event") {
      // How long the host's callback thread spent in the event's callbacks.
      Out("timed-event %s us=%lld", name.c_str(),
          static_cast<long long>((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart));
    }
  } else if (verb == "draw-overlays") {
    Out("overlays drawn=%d", NeedHost<PFN_FakeHost_DrawOverlays>("FakeHost_DrawOverlays")());
  } else if (verb == "imgui-click") {
    NeedHost<PFN_FakeHost_ClickImGuiItem>("FakeHost_ClickImGuiItem")(arg.c_str());
  } else if (verb == "imgui-region") {
    const size_t x = arg.find('x');
    if (x == std::string::npos) return Out("error bad-region %s", arg.c_str()), false;
    NeedHost<PFN_FakeHost_SetImGuiRegion>("FakeHost_SetImGuiRegion")(std::stoul(arg.substr(0, x)),
                                                                    std::stoul(arg.substr(x + 1)));
  } else if (verb == "print-log") {
    PrintLog();
  } else if (verb == "d3d12") {
    return CreateD3D12(arg);
  } else if (verb == "other-device-mask") {
    return CreateOtherDeviceMask();
  } else if (verb == "execute") {
    return Execute();
  } else if (verb == "ngx") {
    HMODULE module = LoadLibraryW(IsAbsolute(arg) ? Widen(arg).c_str() : InDir(arg).c_str());
    if (module == nullptr) return Out("error ngx-load name=%s error=%lu", arg.c_str(), GetLastError()), false;
    g_providers.push_back({arg, module});
    g_current = g_providers.size() - 1;
    Out("ngx-load name=%s index=%zu module=%p", arg.c_str(), g_current, static_cast<void*>(module));
  } else if (verb == "resolve") {
    void* address = Export(arg.c_str());
    Out("resolve name=%s found=%d", arg.c_str(), address != nullptr ? 1 : 0);
  } else if (verb == "use") {
    uint32_t index = 0;
    if (!ParseU32(arg, &index) || index >= g_providers.size()) return Out("error no-provider %s", arg.c_str()), false;
    g_current = index;
  } else if (verb == "script") {
    auto fn = reinterpret_cast<PFN_FakeNgx_SetScript>(Export("FakeNgx_SetScript"));
    if (fn == nullptr) return Out("error missing-export name=FakeNgx_SetScript"), false;
    Out("script ok=%d", fn(arg.c_str()));
  } else if (verb == "lasterror") {
    uint32_t value = 0;
    if (!ParseU32(arg, &value)) return Out("error bad-lasterror %s", arg.c_str()), false;
    g_last_error_preset = value;
  } else if (verb == "alloc") {
    return Alloc("NVSDK_NGX_D3D12_AllocateParameters", "alloc", &g_params);
  } else if (verb == "caps") {
    NVSDK_NGX_Parameter* caps = nullptr;
    return Alloc("NVSDK_NGX_D3D12_GetCapabilityParameters", "caps", &caps);
  } else if (verb == "destroy") {
    return Destroy();
  } else if (verb == "create") {
    return Create(arg);
  } else if (verb == "evaluate" || verb == "evaluate_c") {
    return Evaluate(verb, arg);
  } else if (verb == "release") {
    return Release(arg);
  } else if (verb == "proc") {
    void* address = Export(arg.c_str());
    Out("proc name=%s address=%p module=%s", arg.c_str(), address, address ? ModuleName(address).c_str() : "none");
  } else if (verb == "thread") {
    std::string inner = arg;
    HANDLE thread = CreateThread(nullptr, 0, StepThread, &inner, 0, nullptr);
    if (thread == nullptr) return Out("error thread"), false;
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code == 0;
  } else if (verb == "param") {
    return AddParamOverride(arg);
  } else if (verb == "params-default") {
    g_param_overrides.clear();
    if (g_params != nullptr) g_params->Reset();
  } else if (verb == "spawn") {
    std::string* inner = new std::string(arg);  // owned by the thread for the process's life
    HANDLE thread = CreateThread(nullptr, 0, StepThread, inner, 0, nullptr);
    if (thread == nullptr) return Out("error thread"), false;
    g_spawned.push_back(thread);
  } else if (verb == "join") {
    bool ok = true;
    for (HANDLE thread : g_spawned) {
      WaitForSingleObject(thread, INFINITE);
      DWORD code = 1;
      GetExitCodeThread(thread, &code);
      CloseHandle(thread);
      ok &= code == 0;
    }
    g_spawned.clear();
    return ok;
  } else if (verb == "release-wait-blocked") {
    auto fn = reinterpret_cast<PFN_FakeNgx_WaitBlockedRelease>(Export("FakeNgx_WaitBlockedRelease"));
    if (fn == nullptr) return Out("error missing-export name=FakeNgx_WaitBlockedRelease"), false;
    const int held = fn(20000);
    Out("release-blocked held=%d", held);
    return held == 1;
  } else if (verb == "release-unblock") {
    auto fn = reinterpret_cast<PFN_FakeNgx_UnblockRelease>(Export("FakeNgx_UnblockRelease"));
    if (fn == nullptr) return Out("error missing-export name=FakeNgx_UnblockRelease"), false;
    fn();
  } else if (verb == "setenv") {
    const size_t eq = arg.find('=');
    SetEnvironmentVariableA(arg.substr(0, eq).c_str(), eq == std::string::npos ? "" : arg.substr(eq + 1).c_str());
  } else if (verb == "sleep") {
    uint32_t ms = 0;
    if (!ParseU32(arg, &ms)) return Out("error bad-sleep %s", arg.c_str()), false;
    Sleep(ms);
  } else if (verb == "wait-log") {
    // wait-log:<text>: waits up to 20 s for the add-on's log to contain <text> (the add-on's
    // worker runs on its own schedule), so later steps meet its result, not a race.
    const ULONGLONG deadline = GetTickCount64() + 20000;
    for (;;) {
      std::string log;
      if (FILE* file = _wfopen(InDir("quorvane.log").c_str(), L"rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) log.append(buffer, n);
        std::fclose(file);
      }
      if (log.find(arg) != std::string::npos) break;
      if (GetTickCount64() > deadline) return Out("error wait-log timed out: %s", arg.c_str()), false;
      Sleep(20);
    }
    Out("wait-log found %s", arg.c_str());
  } else if (verb == "exists") {
    Out("exists %s=%d", arg.c_str(), GetFileAttributesW(InDir(arg).c_str()) != INVALID_FILE_ATTRIBUTES);
  } else {
    Out("error unknown-step %s", step.c_str());
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  InitializeCriticalSection(&g_out_lock);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  g_dir = path;
  g_dir.resize(g_dir.find_last_of(L'\\') + 1);
  g_out = _wfopen(InDir("game.out.txt").c_str(), L"w");
  SetUnhandledExceptionFilter(UnhandledException);

  for (int i = 1; i < argc; ++i) {
    std::wstring w = argv[i];
    if (!Step(std::string(w.begin(), w.end()))) {
      if (g_out) std::fclose(g_out);
      return 2;
    }
  }
  Out("done");
  if (g_out) std::fclose(g_out);
  return 0;
}
