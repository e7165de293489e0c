// A stand-in for Streamline's "sl.common.dll", the sibling the DLSS-G plug-in needs loaded from
// its own folder. The fakes need nothing of its code.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
