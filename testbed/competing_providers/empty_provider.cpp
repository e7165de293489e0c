// Stand-in for a competing neural provider add-on: an empty module that only has to be loaded
// under the provider's file name.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
