// A stand-in for the product's early-load bootstrap proxy (loaded by the game as version.dll).
// It keeps the resolver the add-on registers and calls it when told to, recording every call.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/common/record_file.h"
#include "testbed/fake_proxy/fake_proxy_control.h"

namespace {

using Resolver = void* (*)(void* genuine_address, const char* export_name);

uint32_t g_register_result = 1;
std::string g_synchronous_call;
Resolver g_resolver = nullptr;

testbed::RecordFile g_record;

// Stands for the genuine NGX export the game resolved.
__attribute__((noinline)) int GenuineEntry() { return 0x4E47; }

// A name "#<n>" is passed as the ordinal n, as GetProcAddress callers do.
void* CallResolver(const char* name, const char* when) {
  if (g_resolver == nullptr) return nullptr;
  const char* passed = name[0] == '#' ? reinterpret_cast<const char*>(std::strtoul(name + 1, nullptr, 10)) : name;
  // The time the game's lookup spends in the resolver, as the proxy's GetProcAddress sees it.
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceCounter(&start);
  void* result = g_resolver(reinterpret_cast<void*>(&GenuineEntry), passed);
  QueryPerformanceCounter(&end);
  QueryPerformanceFrequency(&frequency);
  g_record.Write("resolve when=%s name=%s result=%s us=%lld", when, name, result == nullptr ? "null" : "substitute",
                 static_cast<long long>((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart));
  return result;
}

}  // namespace

extern "C" {

__declspec(dllexport) uint32_t QvnBootstrapRegisterResolver(HMODULE addon_module, Resolver resolver) {
  g_record.Write("register_resolver result=%u", g_register_result);
  // The resolver is kept even when the scripted result refuses it, so that a test can show the
  // add-on ignoring calls from a proxy that refused it.
  g_resolver = resolver;
  if (!g_synchronous_call.empty()) CallResolver(g_synchronous_call.c_str(), "synchronous");
  return g_register_result;
}

__declspec(dllexport) void QvnBootstrapUnregisterResolver(HMODULE addon_module) {
  g_record.Write("unregister_resolver");
  g_resolver = nullptr;
}

__declspec(dllexport) uint32_t QvnBootstrapGetStatus() {
  g_record.Write("get_status");
  return g_resolver != nullptr;
}

__declspec(dllexport) void FakeProxy_SetRecordFile(const wchar_t* path) { g_record.SetPath(path); }
__declspec(dllexport) void FakeProxy_SetRegisterResult(uint32_t result) { g_register_result = result; }
__declspec(dllexport) void FakeProxy_SetSynchronousCall(const char* name) { g_synchronous_call = name ? name : ""; }
__declspec(dllexport) void* FakeProxy_Resolve(const char* name) { return CallResolver(name, "later"); }
__declspec(dllexport) void* FakeProxy_GenuineAddress() { return reinterpret_cast<void*>(&GenuineEntry); }

}  // extern "C"
