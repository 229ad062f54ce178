// A DLL planted where the program must never load one from: in a folder above the program's, or on
// PATH in place of one of its own. Loaded, it ends the process at once with a status of its own,
// before anything of the program's can run after it. It imports from kernel32.dll alone, which every
// search finds, so that nothing else it needs could keep it from loading.
#include <windows.h>

extern "C" BOOL WINAPI PlantedEntry(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) TerminateProcess(GetCurrentProcess(), BRELVANE_PLANTED_STATUS);
    return TRUE;
}
