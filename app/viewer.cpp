// The viewer as the executable loads it: the OpenMP runtime started first, then the program's phases.
#include "app/app.h"

// ---------------------------------------------------------------------------------------------
// Module functions

MODULE_ENTRY void StartOpenMP()
{
    StartOpenMPRuntime();
}

MODULE_ENTRY int ViewerMain(int, char*[], const CpuSet* startingCpus)
{
    return RunViewer(startingCpus);
}
