// Control interface of the fake NGX providers (their own exports beside the NGX entry points),
// used by the synthetic D3D12 game and the tests to script and inspect them.
//
// Script: rules separated by ';' or line breaks, each "<entry>[#<n>]:<action>[,<action>...]".
//   entry   create | evaluate | evaluate_c | release | capability | allocate | destroy
//   #<n>    the rule applies to the n-th call of that entry only (counted from 1); without it the
//           rule applies to every call that has no numbered rule of its own
//   actions result=<u32>     the result the call returns
//           handle=<u32>     create: the Id of the handle it hands out; handle=null hands out none
//                            (with success unless result= says otherwise); handle=reuse hands out
//                            the memory of the last released handle again, under a new Id
//           lasterror=<u32>  the thread's last-error value when the call returns
//           seh=<u32>        raise this structured exception (RaiseException) instead of returning
//           throw            throw a C++ exception (std::runtime_error) instead of returning
//           null             capability/allocate: succeed without a parameter object
//           nest=<feature>   create: from inside the create, create <feature> through the
//                            provider's exported CreateFeature (recorded as "create-nested")
//           block            release: retire the handle, then wait inside the call until
//                            FakeNgx_UnblockRelease
// Numbers are decimal or 0x-prefixed hexadecimal. Without a script every call succeeds (known
// handles only) and leaves the caller's last-error value as it found it.
//
// A successful evaluate of a live handle with a command list, "Color" and "Output" of one format
// writes the genuine output a person can recognise: a nearest-neighbour upscale of Color's active
// subrect (at "DLSS.Input.Color.Subrect.Base.X"/".Y", "DLSS.Render.Subrect.Dimensions.Width" x
// ".Height" large; without the dimensions the rest of Color) into the whole of Output (at least
// as large), recorded on the list as copies. Color is expected in NON_PIXEL_SHADER_RESOURCE and
// Output in UNORDERED_ACCESS and both are left so; the record line ends with
// "upscale=<cw>x<ch>-><ow>x<oh>" ("<cw>x<ch>+<x>,<y>-><ow>x<oh>" for a subrect not at the origin,
// "none" when nothing was recorded).
//
// At load a provider reads "<its path>.script.txt" when that file exists and records to
// "<its path>.record.txt"; both can be replaced through the exports below.
#pragma once

#include <cstdint>

extern "C" {
// Replaces the script (null or "" clears it) and restarts the per-entry call counts.
// Returns 1 when every rule parsed, 0 otherwise (then no rule is kept).
using PFN_FakeNgx_SetScript = int (*)(const char* script);
// Non-zero: every evaluate returns success at once, recording and counting nothing (the full
// provider only; for benchmarks that time what the hooks add to a call).
using PFN_FakeNgx_SetBareEvaluate = void (*)(int bare);
// Every record line is appended to this file as it happens (null stops recording).
using PFN_FakeNgx_SetRecordFile = void (*)(const wchar_t* path);
// Calls made to one entry so far (entry names as in the script), -1 for an unknown name.
using PFN_FakeNgx_CallCount = int (*)(const char* entry);
// Waits up to `timeout_ms` for a blocking release to be held inside the provider: 1 when one is.
using PFN_FakeNgx_WaitBlockedRelease = int (*)(unsigned int timeout_ms);
// Lets the held release return.
using PFN_FakeNgx_UnblockRelease = void (*)();
// Parameter maps handed out and not yet destroyed. As in the SDK, AllocateParameters and
// GetCapabilityParameters create a new map on every call (a capability map holds
// "SuperSampling.Available" and "SuperSamplingDenoising.Available", both int 1); the caller owns it
// and frees it with DestroyParameters, which refuses an object it did not hand out.
using PFN_FakeNgx_LiveParameterMaps = int (*)();
// Performance-counter ticks spent so far inside the evaluate entries (their own work, for the
// benchmarks that subtract it from what a caller measured around the call).
using PFN_FakeNgx_EvaluateTicks = long long (*)();
// From now on the parameter objects' methods (every Set*, Get* and Reset) called from an address
// in [begin, end), such as one module's image, add the performance-counter ticks spent inside them
// and count the call; calls from anywhere else (the provider's own evaluate reading its inputs
// among them) are not timed. Both null: nothing is timed (the default). What the methods answer
// does not change.
using PFN_FakeNgx_TimeParameterCallsFrom = void (*)(const void* begin, const void* end);
// The ticks and the count of the timed parameter-object calls so far.
using PFN_FakeNgx_ParameterTicks = long long (*)();
using PFN_FakeNgx_ParameterCalls = long long (*)();
}
