// Control interface of the fake host (its own exports beside the eight host functions), used by
// the synthetic games and tests to drive it.
#pragma once

#include <cstdint>

extern "C" {
// Every record line is appended to this file as it happens.
using PFN_FakeHost_SetRecordFile = void (*)(const wchar_t* path);
// Whether ReShadeRegisterAddon accepts (default) or refuses every registration.
using PFN_FakeHost_SetAcceptRegistration = void (*)(int accept);
// One past the highest event id the host knows (default 101; 100 is a host older than
// finish_present). Registrations at or above it are taken and never called, as the real host
// does; set it before the add-on registers.
using PFN_FakeHost_SetEventMax = void (*)(uint32_t event_max);
// Nulls one entry of the served ImGui table, by byte offset.
using PFN_FakeHost_NullImGuiEntry = void (*)(uint32_t byte_offset);
// Loads an add-on the way the host does: load the module, then call its AddonInit when exported
// (call_init 0 loads only). Returns 1 when the add-on stays loaded.
using PFN_FakeHost_LoadAddon = int (*)(const wchar_t* path, int call_init);
// Calls AddonInit of the add-on loaded last; returns its result (-1 when it has none).
using PFN_FakeHost_CallAddonInit = int (*)();
// Unloads the add-on loaded last: AddonUninit when exported, then FreeLibrary.
using PFN_FakeHost_UnloadAddon = void (*)();
// Fires a host event at every registered callback: "init_device" (arg = device API),
// "destroy_device", "init_command_queue", "destroy_command_queue", "init_swapchain",
// "destroy_swapchain", "present", "finish_present", "reshade_present", "destroy_effect_runtime",
// and the command-list events on the host's one command list: "execute_command_list" (with the
// host's queue), "reset_command_list", "dispatch" (arg = the x count), "barrier" (no resources),
// "destroy_command_list".
// Returns the number of callbacks called, -1 for an unknown event name.
using PFN_FakeHost_FireEvent = int (*)(const char* name, uint32_t arg);
// What get_native() of the host's device, command queue and swapchain reports from now on: a
// real Direct3D object, a wrapper over one, or 0 (the default).
using PFN_FakeHost_SetNativeObjects = void (*)(uint64_t device, uint64_t queue, uint64_t swapchain);
// What get_native() of the host's command list reports from now on (0, the default: none).
using PFN_FakeHost_SetNativeCommandList = void (*)(uint64_t list);
// The served ImGui table records what an overlay draws ("imgui text=", "imgui checkbox label= value=
// clicked=", "imgui button label= clicked=", "imgui begin_child id=", ...). The next Button or
// Checkbox drawn with this label answers "clicked" once (a checkbox then flips its value); a label
// drawn as "##<id>" also matches "<id>".
using PFN_FakeHost_ClickImGuiItem = void (*)(const char* label);
// The size GetContentRegionAvail and GetWindowSize answer (default 0 x 0).
using PFN_FakeHost_SetImGuiRegion = void (*)(uint32_t width, uint32_t height);
// Calls every registered overlay callback once.
using PFN_FakeHost_DrawOverlays = int (*)();
// The keyboard as the effect runtime reports it: a key that goes down reads as down until it goes
// up, and as pressed from then until the end of the next reshade_present event (the frame in which
// it went down), as the host's per-frame input state does.
using PFN_FakeHost_SetKeyDown = void (*)(uint32_t vk, int down);
// The window get_hwnd of the swapchain and effect runtime reports (default null).
using PFN_FakeHost_SetRuntimeWindow = void (*)(void* window);
// The swapchain's one back buffer from now on (handle 0: none, the default): a 2D texture of the
// given size, one layer, one level, one sample, R8G8B8A8_UNORM, as the device describes it.
using PFN_FakeHost_SetBackBuffer = void (*)(uint64_t resource, uint32_t width, uint32_t height);
// The swapchain's back buffers (resource handles: the ID3D12Resource pointers), their size and
// the host's colour space (0 unknown, 1 srgb, 2 scrgb, 3 hdr10_pq, 4 hdr10_hlg). The current back
// buffer is the first; every finish_present moves it to the next, as the swapchain's Present does.
// The host device describes every resource as a Texture2D of this size from now on.
using PFN_FakeHost_SetSwapchain = void (*)(const uint64_t* back_buffers, uint32_t count, uint32_t width,
                                           uint32_t height, uint32_t color_space);
// The current back buffer's handle (0 when there is none).
using PFN_FakeHost_CurrentBackBuffer = uint64_t (*)();
// The host's immediate command list of its queue, as the host keeps one: made on the Direct3D 12
// device and queue get_native() reports (FakeHost_SetNativeObjects first), open for recording;
// flush_immediate_command_list closes it, executes it on the queue, waits for it and opens it
// again. Returns 1 when it was made.
using PFN_FakeHost_CreateImmediateCommandList = int (*)();
// The barrier event on the host's command list with these resources and states, as the host
// raises it for a game's ResourceBarrier.
using PFN_FakeHost_FireBarrier = int (*)(uint32_t count, const uint64_t* resources, const uint32_t* old_states,
                                         const uint32_t* new_states);
}
