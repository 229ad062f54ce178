// The main of every test program, whether ctest runs it or a developer does by hand: the one place
// that gives the tests their OpenMP team. ctest runs many test processes at once, and a full team in
// each would outnumber the cores many times over: the row renderer waits for its whole team at every
// row, and a render would take a minute instead of a fraction of a second. So every test process,
// and every viewer an end-to-end test starts (it inherits the environment), gets a team of two, which
// still takes the row-parallel path, with workers that wait passively. A value set by whoever runs
// the tests is kept, and a test about other team sizes sets them itself.
#include <gtest/gtest.h>
#include <omp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#ifndef _WIN32
// Valgrind's own client request where its header is installed; its preloaded libraries in any case,
// which it takes out of the environment again for a program it does not follow into.
static bool UnderValgrind()
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return true;
#endif
    const char* preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "vgpreload");
}
#endif

// The program started again, with the environment as it is now; returns only where it cannot be.
// Windows has no exec that keeps the process, and needs none: libomp reads its variables there only
// at its first call, after main has set them.
static void StartAgain([[maybe_unused]] char** argv)
{
#ifndef _WIN32
    if (!UnderValgrind()) execv("/proc/self/exe", argv);
#endif
}

int main(int argc, char** argv)
{
    // libgomp reads its variables once, when it is loaded, before main: the program starts again
    // with them. Under valgrind /proc/self/exe is valgrind's tool, which refuses to run on its own,
    // and a restart would leave valgrind behind anyway; there, or should the restart fail (e.g. under
    // an emulator that cannot start the program anew), the team is set here instead: two threads,
    // though they wait as the runtime's default has it (libomp's block time aside), and the viewers
    // the tests start still get both variables.
    if (!getenv("OMP_NUM_THREADS") || !getenv("OMP_WAIT_POLICY")) {
        const bool teamGiven = getenv("OMP_NUM_THREADS") != nullptr;
        const char* policy = getenv("OMP_WAIT_POLICY");
        const bool passive = !policy || strcasecmp(policy, "passive") == 0;
        if (!teamGiven) SetEnvironment("OMP_NUM_THREADS", "2");
        if (!policy) SetEnvironment("OMP_WAIT_POLICY", "passive");
        StartAgain(argv);
        if (!teamGiven) omp_set_num_threads(2);
#ifdef KMP_VERSION_MAJOR
        if (passive) kmp_set_blocktime(0);
#else
        (void)passive;
#endif
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
