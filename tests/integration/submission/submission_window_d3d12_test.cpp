// While a hook transaction has the process's other threads suspended, the installing thread must
// not touch a heap, the log or the loader: a suspended thread may hold the heap lock or the loader
// lock, and the installer would wait on it forever. The proofs install through a transaction on
// the real runtime's queue and list implementations; detours on the heap and loader entries of
// ntdll count what the installing thread calls between the engine's first suspension and its last
// resumption.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>

#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/hooks/hook_transactions.h"
#include "platform/hook/hook_engine.h"
#include "tests/integration/submission/d3d12_world.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvnsubtest;

std::atomic<DWORD> g_window_thread{0};
std::atomic<int> g_windows_opened{0};
std::atomic<int> g_heap_calls{0};
std::atomic<int> g_loader_calls{0};

void OnWindow(bool open) {
  if (open) ++g_windows_opened;
  g_window_thread.store(open ? GetCurrentThreadId() : 0);
}

bool InWindow() { return g_window_thread.load() != 0 && g_window_thread.load() == GetCurrentThreadId(); }

using PFN_RtlAllocateHeap = void*(WINAPI*)(HANDLE, ULONG, SIZE_T);
using PFN_RtlFreeHeap = BOOLEAN(WINAPI*)(HANDLE, ULONG, void*);
using PFN_RtlReAllocateHeap = void*(WINAPI*)(HANDLE, ULONG, void*, SIZE_T);
using PFN_LdrLoadDll = LONG(WINAPI*)(const wchar_t*, ULONG*, const void*, HMODULE*);
using PFN_LdrGetProcedureAddress = LONG(WINAPI*)(HMODULE, const void*, ULONG, void**);
using PFN_LdrLockLoaderLock = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);

PFN_RtlAllocateHeap g_allocate = nullptr;
PFN_RtlFreeHeap g_free = nullptr;
PFN_RtlReAllocateHeap g_reallocate = nullptr;
PFN_LdrLoadDll g_load = nullptr;
PFN_LdrGetProcedureAddress g_get_procedure = nullptr;
PFN_LdrLockLoaderLock g_lock_loader = nullptr;

void* WINAPI AllocateDetour(HANDLE heap, ULONG flags, SIZE_T size) {
  if (InWindow()) ++g_heap_calls;
  return g_allocate(heap, flags, size);
}
BOOLEAN WINAPI FreeDetour(HANDLE heap, ULONG flags, void* block) {
  if (InWindow()) ++g_heap_calls;
  return g_free(heap, flags, block);
}
void* WINAPI ReAllocateDetour(HANDLE heap, ULONG flags, void* block, SIZE_T size) {
  if (InWindow()) ++g_heap_calls;
  return g_reallocate(heap, flags, block, size);
}
LONG WINAPI LoadDetour(const wchar_t* path, ULONG* flags, const void* name, HMODULE* module) {
  if (InWindow()) ++g_loader_calls;
  return g_load(path, flags, name, module);
}
LONG WINAPI GetProcedureDetour(HMODULE module, const void* name, ULONG ordinal, void** address) {
  if (InWindow()) ++g_loader_calls;
  return g_get_procedure(module, name, ordinal, address);
}
LONG WINAPI LockLoaderDetour(ULONG flags, ULONG* result, ULONG_PTR* magic) {
  if (InWindow()) ++g_loader_calls;
  return g_lock_loader(flags, result, magic);
}

template <typename Fn>
void Resolve(HMODULE ntdll, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

TEST(SuspensionWindow, TheProofsInstallWithoutHeapLogOrLoaderWhileThreadsAreSuspended) {
  qvn::CreateProcessLocks();
  D3D12World world;
  if (!world.Create()) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
  RecordingList list = world.MakeList();
  ASSERT_NE(list.list, nullptr);
  ASSERT_EQ(list.list->Close(), S_OK);

  // Every heap entry and the loader entries the installer could reach, detoured before the
  // observer is set (this transaction is not the one under test).
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  Resolve(ntdll, "RtlAllocateHeap", &g_allocate);
  Resolve(ntdll, "RtlFreeHeap", &g_free);
  Resolve(ntdll, "RtlReAllocateHeap", &g_reallocate);
  Resolve(ntdll, "LdrLoadDll", &g_load);
  Resolve(ntdll, "LdrGetProcedureAddress", &g_get_procedure);
  Resolve(ntdll, "LdrLockLoaderLock", &g_lock_loader);
  ASSERT_TRUE(g_allocate && g_free && g_reallocate && g_load && g_get_procedure && g_lock_loader);
  const qvn::HookAttachment detours[] = {
      {reinterpret_cast<void**>(&g_allocate), reinterpret_cast<void*>(&AllocateDetour)},
      {reinterpret_cast<void**>(&g_free), reinterpret_cast<void*>(&FreeDetour)},
      {reinterpret_cast<void**>(&g_reallocate), reinterpret_cast<void*>(&ReAllocateDetour)},
      {reinterpret_cast<void**>(&g_load), reinterpret_cast<void*>(&LoadDetour)},
      {reinterpret_cast<void**>(&g_get_procedure), reinterpret_cast<void*>(&GetProcedureDetour)},
      {reinterpret_cast<void**>(&g_lock_loader), reinterpret_cast<void*>(&LockLoaderDetour)},
  };
  ASSERT_EQ(qvn::RunHookTransaction(detours, sizeof(detours) / sizeof(detours[0])), 0);

  // A thread that keeps allocating, so that a heap call of the installer in the window would
  // also have a suspended owner of the heap lock to wait for.
  std::atomic<bool> stop{false};
  HANDLE churn = CreateThread(
      nullptr, 0,
      [](void* flag) -> DWORD {
        auto* done = static_cast<std::atomic<bool>*>(flag);
        while (!done->load()) HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 64));
        return 0;
      },
      &stop, 0, nullptr);
  ASSERT_NE(churn, nullptr);

  qvn::hook::testing::SetSuspensionWindowObserver(&OnWindow);
  qvn::OnInitCommandQueue(world.HostQueue(world.direct));
  const bool reset_proof = qvn::InstallCommandListResetProof(list.list);
  qvn::hook::testing::SetSuspensionWindowObserver(nullptr);
  stop.store(true);
  WaitForSingleObject(churn, 10000);
  CloseHandle(churn);

  EXPECT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);
  EXPECT_TRUE(reset_proof);
  EXPECT_EQ(g_windows_opened.load(), 2) << "each proof installs through one transaction over the other threads";
  EXPECT_EQ(g_heap_calls.load(), 0) << "heap calls while other threads were suspended";
  EXPECT_EQ(g_loader_calls.load(), 0) << "loader calls while other threads were suspended";
}

}  // namespace
