// Prints what a call through a hook costs against a direct call of the same function: the patch
// jump, the relay, a pass-through detour and the trampoline back into the genuine code.
// Not a test: run it (under Wine here) and read the figures.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/hook/hook_engine.h"
#include "tests/unit/hook/call_timing.h"
#include "tests/unit/hook/fixture_module.h"

namespace {

using IntFn = int (*)(int);
IntFn g_genuine = nullptr;

int PassThrough(int x) { return g_genuine(x); }

// A batch of calls of the function in `context` (an IntFn volatile), keeping their results.
void RunCalls(void* context, int calls) {
  IntFn volatile& fn = *static_cast<IntFn volatile*>(context);
  int sink = 0;
  for (int i = 0; i < calls; ++i) sink += fn(i);
  asm volatile("" : : "r"(sink));
}

}  // namespace

int main() {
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

  // fx_spin of one copy called directly is the reference; the same function of a second copy is
  // reached through its trampoline alone, and through its hook (patch, relay, detour, trampoline).
  const std::vector<qvnbench::Variant> variants = {
      qvnbench::EmptyCallVariant(),
      {"direct call of fx_spin", &RunCalls, const_cast<IntFn*>(&direct)},
      {"through the trampoline alone", &RunCalls, const_cast<IntFn*>(&trampoline)},
      {"through the hook (pass-through detour)", &RunCalls, const_cast<IntFn*>(&through_hook)},
  };
  constexpr size_t kReference = 1;
  const std::vector<qvnbench::Figure> figures =
      qvnbench::MeasureInterleaved(variants, kReference, /*calls_per_batch=*/200000, /*rounds=*/51);
  std::string report;
  for (size_t i = 0; i < variants.size(); ++i) {
    const bool measured_against_reference = i > kReference;
    report += qvnbench::FigureLine(variants[i].name, figures[i],
                                   measured_against_reference ? &variants[kReference].name : nullptr,
                                   measured_against_reference ? &figures[0] : nullptr);
  }
  std::fputs(report.c_str(), stdout);
  return 0;
}
