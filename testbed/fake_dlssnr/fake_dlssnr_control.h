// Control interface of the fake feature-18 runtime nvngx_dlssnr.dll (its own exports beside the
// five NGX entries), used by the tests and the demo to script and inspect it.
//
// Script: rules separated by ';' or line breaks, each "<entry>[#<n>]:<action>[,<action>...]".
//   entry   init | create | evaluate | release | populate
//   #<n>    the rule applies to the n-th call of that entry only (from 1); without it, to every
//           call that has no numbered rule of its own
//   actions result=<u32>   the result the call returns
//           handle=null    create: hand out no handle (with success unless result= says otherwise)
//           handle=repeat:<k>  create: hand out the k-th handle this runtime created again (1 is
//                          the first, typically the owner A)
//           seh=<u32>      raise this structured exception instead of returning
//           callback       call the program's callback (FakeDlssnr_SetCallback) from inside the call
// Numbers are decimal or 0x-prefixed hexadecimal. At load the runtime reads "<its path>.script.txt"
// when it exists and records to "<its path>.record.txt".
//
// The runtime reads the parameter object only through its raw interface slots. Each create logs
// the contract and tuning the pass received. Each evaluate writes its input, the resource under
// "DLSSNR.Color" (else "Color"), into its output, the one under "DLSSNR.Output" (else "Output"),
// on the command list, with row 0 shifted right by one pixel and its mark at (0, 0): an FP16 pixel
// (handle id, evaluate number n, 0, 1). Row 0 of a chain's final output so lists, newest first,
// the marks of the passes that built it, each from the previous pass's output, then the first
// input's colour. The input is expected in NON_PIXEL_SHADER_RESOURCE and the output in
// UNORDERED_ACCESS, and both are left so. On an FP16 output of at least 64x64 it also draws a
// 12x12 square at (16 + 24 k, 16), k the handle's place in this runtime's creation order (0 for
// the first, typically A), filled with the pass's "DLSSNR.Intensity" (I, I, I, 1), so a person sees
// which passes ran and how strong each was ("rect=<x>,<y>" in the record, "none" when left out); the record names the keys used ("copy=DLSSNR.Color->
// DLSSNR.Output") and the mark ("mark=<id>,<n>", "none" for other formats). The full rule is in
// fake_dlssnr.cpp.
#pragma once

extern "C" {
using PFN_FakeDlssnr_SetScript = int (*)(const char* script);
using PFN_FakeDlssnr_SetRecordFile = void (*)(const wchar_t* path);
using PFN_FakeDlssnr_CallCount = int (*)(const char* entry);
// Handles created and not yet released.
using PFN_FakeDlssnr_LiveHandles = int (*)();
// Performance-counter ticks spent so far inside the evaluates (the runtime's own work).
using PFN_FakeDlssnr_EvaluateTicks = long long (*)();
// Called as callback(entry name, call number, context) by a rule's "callback" action.
using FakeDlssnrCallback = void (*)(const char* entry, int call_number, void* context);
using PFN_FakeDlssnr_SetCallback = void (*)(FakeDlssnrCallback callback, void* context);
}
