// Prints what a call through a hook costs against a direct call of the same function: the patch
// jump, the relay, a pass-through detour and the trampoline back into the genuine code.
// Not a test: run it (under Wine here) and read the figures.
#include <windows.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/hook/hook_engine.h"
#include "tests/unit/hook/fixture_module.h"

namespace {

using IntFn = int (*)(int);
IntFn g_genuine = nullptr;

int PassThrough(int x) { return g_genuine(x); }

std::string Fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// Nanoseconds per call of `fn` over `calls` calls, best of five runs.
double NanosecondsPerCall(IntFn volatile& fn, int calls) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    LARGE_INTEGER start, end;
    int sink = 0;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < calls; ++i) sink += fn(i);
    QueryPerformanceCounter(&end);
    if (sink == 42) std::fputs("", stdout);  // keeps the loop
    const double ns = static_cast<double>(end.QuadPart - start.QuadPart) * 1e9 /
                      static_cast<double>(frequency.QuadPart) / calls;
    if (ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main() {
  constexpr int kCalls = 20000000;
  HMODULE plain = qvnhooktest::LoadFixtureCopy();
  HMODULE hooked = qvnhooktest::LoadFixtureCopy();
  if (plain == nullptr || hooked == nullptr) {
    std::fputs("cannot load qvn_hook_fixture.dll copies\n", stderr);
    return 1;
  }
  IntFn volatile direct = qvnhooktest::FixtureFunction<IntFn>(plain, "fx_spin");
  IntFn volatile through_hook = qvnhooktest::FixtureFunction<IntFn>(hooked, "fx_spin");
  g_genuine = through_hook;
  if (qvn::hook::TransactionBegin() != 0 ||
      qvn::hook::Attach(reinterpret_cast<void**>(&g_genuine), reinterpret_cast<void*>(&PassThrough)) != 0 ||
      qvn::hook::TransactionCommit() != 0) {
    std::fputs("hooking fx_spin failed\n", stderr);
    return 1;
  }
  IntFn volatile trampoline = g_genuine;

  const double direct_ns = NanosecondsPerCall(direct, kCalls);
  const double hooked_ns = NanosecondsPerCall(through_hook, kCalls);
  const double trampoline_ns = NanosecondsPerCall(trampoline, kCalls);
  const std::string report = "direct call:                         " + Fixed(direct_ns, 2) + " ns\n" +
                             "through the trampoline alone:        " + Fixed(trampoline_ns, 2) + " ns\n" +
                             "through the hook (pass-through):     " + Fixed(hooked_ns, 2) + " ns\n" +
                             "hooked / direct:                     " + Fixed(hooked_ns / direct_ns, 2) + "x\n" +
                             "added per hooked call:               " + Fixed(hooked_ns - direct_ns, 2) + " ns\n";
  std::fputs(report.c_str(), stdout);
  return 0;
}
