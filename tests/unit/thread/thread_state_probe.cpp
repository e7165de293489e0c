// A module loaded late (with LoadLibrary, after threads already run) that carries its own
// per-thread block, for the test that such threads see it zeroed and distinct.
#include "intercept/thread/thread_state.h"

extern "C" __declspec(dllexport) qvn::ThreadState* ProbeThreadState() { return qvn::CurrentThreadState(); }
