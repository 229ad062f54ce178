// The viewer as the executable loads it: the OpenMP runtime started first, then the program's phases.
#include "app/app.h"

// ---------------------------------------------------------------------------------------------
// Module functions

extern "C" __attribute__((visibility("default"))) void StartOpenMP()
{
    StartOpenMPRuntime();
}

extern "C" __attribute__((visibility("default"))) int ViewerMain(int, char*[], const CpuSet* startingCpus)
{
    return RunViewer(startingCpus);
}
