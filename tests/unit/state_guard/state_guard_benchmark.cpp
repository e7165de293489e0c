// Prints what the state hooks add to a recorded state call: one implementation of the synthetic
// command list called directly (not guarded), against a second implementation whose methods are
// detoured and whose list has a record in a complete epoch, the two interleaved. The calls are the
// game's usual per-draw ones: a root constant, a descriptor table, a root view and a change of
// root signature (which clears the recorded arguments). Also what the Evaluate thunks' snapshot
// reservation costs, against zeroing the whole snapshot. Not a test: run
// it (under Wine here) and read the figures. It fails (exit 1) when, after a call's runs, the
// guarded list's record does not hold what that call's last run set: then the detoured figure
// did not measure a recording detour.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "intercept/d3d12/state_capture.h"
#include "intercept/d3d12/state_guard.h"
#include "ngx/thunks/state_guard_reserve.h"
#include "tests/unit/hook/call_timing.h"
#include "testbed/synthetic_cmdlist/synthetic_cmdlist.h"

namespace {

using namespace qvnsynthlist;

SynthDevice g_device{DeviceTable<0>().slots, 1, nullptr, 0};

void RunConstants(void* context, int calls) {
  auto* list = static_cast<SynthList*>(context);
  for (int i = 0; i < calls; ++i) {
    Call<d3d::fn::SetRoot32BitConstant>(list, slot::SetComputeRoot32BitConstant, 1u, static_cast<uint32_t>(i), 3u);
  }
}
void RunTables(void* context, int calls) {
  auto* list = static_cast<SynthList*>(context);
  for (int i = 0; i < calls; ++i) {
    Call<d3d::fn::SetRootDescriptorTable>(list, slot::SetGraphicsRootDescriptorTable, 2u, uint64_t{0x1000} + i);
  }
}
void RunViews(void* context, int calls) {
  auto* list = static_cast<SynthList*>(context);
  for (int i = 0; i < calls; ++i) {
    Call<d3d::fn::SetRootView>(list, slot::SetComputeRootShaderResourceView, 4u, uint64_t{0x2000} + i);
  }
}

qvnsynthlist::Opaque g_signatures[2];
void RunRootSignatures(void* context, int calls) {
  auto* list = static_cast<SynthList*>(context);
  for (int i = 0; i < calls; ++i) {
    Call<d3d::fn::SetRootSignature>(list, slot::SetComputeRootSignature, static_cast<void*>(&g_signatures[i & 1]));
  }
}

// What an Evaluate thunk does with its snapshot when nothing is captured: reserve it on the stack
// empty and look whether it needs a restore; against zeroing the whole snapshot, as before.
__attribute__((noinline)) void ReserveLikeTheThunk(void* sink) {
  qvn::StateGuardSnapshot snapshot;
  qvn::ReserveEmptySnapshot(&snapshot);
  qvn::StateGuardStatus status = qvn::kStateGuardAlreadyRestored;
  asm volatile("" : : "r"(&snapshot) : "memory");
  qvn::RestorePendingSnapshot(&snapshot, &status);
  *static_cast<uint32_t*>(sink) += status;
}
__attribute__((noinline)) void ZeroWholeSnapshot(void* sink) {
  qvn::StateGuardSnapshot snapshot{};
  qvn::StateGuardStatus status = qvn::kStateGuardAlreadyRestored;
  asm volatile("" : : "r"(&snapshot) : "memory");
  qvn::RestorePendingSnapshot(&snapshot, &status);
  *static_cast<uint32_t*>(sink) += status;
}
uint32_t g_sink = 0;
void RunReserve(void*, int calls) {
  void (*volatile fn)(void*) = &ReserveLikeTheThunk;
  for (int i = 0; i < calls; ++i) fn(&g_sink);
}
void RunZero(void*, int calls) {
  void (*volatile fn)(void*) = &ZeroWholeSnapshot;
  for (int i = 0; i < calls; ++i) fn(&g_sink);
}

}  // namespace

int main() {
  static SynthList direct, guarded;
  InitList(&direct, SynthCmdTable<7>(), d3d::kListDirect, &g_device);
  InitList(&guarded, SynthCmdTable<6>(), d3d::kListDirect, &g_device);
  direct.logging = guarded.logging = false;
  const uint64_t installed = qvn::InstallCommandListStateGuard(reinterpret_cast<ID3D12GraphicsCommandList*>(&guarded));
  if (qvn::StateGuardInstallStatus(installed) != qvn::kStateGuardSuccess ||
      !qvn::StartRecordingEpoch(reinterpret_cast<ID3D12GraphicsCommandList*>(&guarded), nullptr)) {
    std::printf("installing the state guard failed: %s\n", qvn::StateGuardStatusName(qvn::StateGuardInstallStatus(installed)));
    return 1;
  }
  struct Pair {
    const char* name;
    void (*run)(void*, int);
    bool (*recorded)(const qvn::StateGuardRecord&);  // what the last of a batch's calls left in the record
  };
  // Every batch ends with the call of index kCallsPerBatch - 1.
  constexpr int kCallsPerBatch = 20000;
  constexpr uint32_t kLast = kCallsPerBatch - 1;
  const Pair pairs[] = {
      {"SetComputeRoot32BitConstant", &RunConstants,
       [](const qvn::StateGuardRecord& r) {
         const qvn::RootArgumentSlot& s = r.compute.slots[1];
         return s.kind == qvn::kRootArgumentConstants && (s.constants_set_mask >> 3 & 1) != 0 && s.constants[3] == kLast;
       }},
      {"SetGraphicsRootDescriptorTable", &RunTables,
       [](const qvn::StateGuardRecord& r) {
         const qvn::RootArgumentSlot& s = r.graphics.slots[2];
         return s.kind == qvn::kRootArgumentDescriptorTable && s.gpu_descriptor_handle == 0x1000 + kLast;
       }},
      {"SetComputeRootShaderResourceView", &RunViews,
       [](const qvn::StateGuardRecord& r) {
         const qvn::RootArgumentSlot& s = r.compute.slots[4];
         return s.kind == qvn::kRootArgumentSrv && s.gpu_virtual_address == 0x2000 + kLast;
       }},
      // A change of root signature clears the block's recorded arguments.
      {"SetComputeRootSignature, alternating", &RunRootSignatures,
       [](const qvn::StateGuardRecord& r) {
         return r.compute.root_signature == &g_signatures[kLast & 1] && r.compute.slots[1].kind == 0 &&
                r.compute.slots[4].kind == 0;
       }}};
  std::string report;
  bool all_recorded = true;
  for (const Pair& pair : pairs) {
    const std::vector<qvnbench::Variant> variants = {
        qvnbench::EmptyCallVariant(),
        {std::string(pair.name) + ", direct", pair.run, &direct},
        {std::string(pair.name) + ", detoured and recorded", pair.run, &guarded},
    };
    const std::vector<qvnbench::Figure> figures =
        qvnbench::MeasureInterleaved(variants, 1, kCallsPerBatch, /*rounds=*/41);
    const std::string reference = "direct";
    report += qvnbench::FigureLine(variants[1].name, figures[1], nullptr, nullptr);
    report += qvnbench::FigureLine(variants[2].name, figures[2], &reference, &figures[0]);
    const qvn::StateGuardRecord* record = qvn::FindStateGuardRecord(&guarded);
    if (record == nullptr || record->epoch_complete == 0 || record->unsupported != 0 || !pair.recorded(*record)) {
      report += std::string(pair.name) + ": the guarded list's record does not hold the last call's arguments\n";
      all_recorded = false;
    }
  }
  {
    const std::vector<qvnbench::Variant> variants = {
        qvnbench::EmptyCallVariant(),
        {"evaluate snapshot reserved empty (tag and restore state)", &RunReserve, nullptr},
        {"evaluate snapshot zeroed whole (37 KB)", &RunZero, nullptr},
    };
    const std::vector<qvnbench::Figure> figures = qvnbench::MeasureInterleaved(variants, 0, 20000, 41);
    const std::string reference = "empty call";
    report += qvnbench::FigureLine(variants[1].name, figures[1], &reference, &figures[0]);
    report += qvnbench::FigureLine(variants[2].name, figures[2], &reference, &figures[0]);
  }
  report += qvnbench::FigureLine("empty call", qvnbench::MeasureInterleaved({qvnbench::EmptyCallVariant()}, 0, 20000, 21)[0],
                                 nullptr, nullptr);
  std::fputs(report.c_str(), stdout);
  return all_recorded ? 0 : 1;
}
