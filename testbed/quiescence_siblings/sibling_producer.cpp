// Stand-in for a sibling producer add-on (the universal feed, or the native D3D11 ingress): it
// publishes its queue-quiescence epoch as an exported unsigned 32-bit word, which a test or the
// demo moves with QvnSibling_SetQuiescedEpoch as the producer's queues stop using a graph.
// Built once per export name (QVN_SIBLING_EXPORT) and once with no epoch export at all.
#include <windows.h>

#include <cstdint>

#if defined(QVN_SIBLING_EXPORT)
extern "C" __declspec(dllexport) volatile uint32_t QVN_SIBLING_EXPORT = 0;
#endif

extern "C" __declspec(dllexport) void QvnSibling_SetQuiescedEpoch(uint32_t epoch) {
#if defined(QVN_SIBLING_EXPORT)
  __atomic_store_n(&QVN_SIBLING_EXPORT, epoch, __ATOMIC_SEQ_CST);
#else
  (void)epoch;
#endif
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
