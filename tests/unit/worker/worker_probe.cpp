// A module for the loader notification tests to load and unload; it does nothing.
extern "C" __declspec(dllexport) int QvnWorkerProbe() { return 1; }
