// An empty module that only carries the Streamline interposer's file name, so that a test can
// make "sl.interposer.dll" appear loaded in its process.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
