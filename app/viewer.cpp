// The viewer as the executable loads it: the OpenMP runtime started first, then the program's phases.
#include <omp.h>

#include "app/app.h"

// ---------------------------------------------------------------------------------------------
// Module functions

extern "C" __attribute__((visibility("default"))) void StartOpenMP()
{
    // The runtime reads its environment at its first parallel region at the latest; one that does
    // nothing could be left out by the compiler.
    [[maybe_unused]] static volatile int team;
#pragma omp parallel
    {
#pragma omp master
        team = omp_get_num_threads();
    }
}

extern "C" __attribute__((visibility("default"))) int ViewerMain(int, char*[], const cpu_set_t* startingCpus,
                                                                 const char* const*)
{
    if (!RunUnbound(StartUp, startingCpus)) return 1;  // SDL starts its threads here
    LoopState state;
    RunMainLoop(state);
    ShutDown();
    return 0;
}
