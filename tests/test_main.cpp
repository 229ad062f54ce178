// The main of every test program, whether ctest runs it or a developer does by hand: the one place
// that gives the tests their OpenMP team. ctest runs many test processes at once, and a full team in
// each would outnumber the cores many times over: the row renderer waits for its whole team at every
// row, and a render would take a minute instead of a fraction of a second. So every test process,
// and every viewer an end-to-end test starts (it inherits the environment), gets a team of two, which
// still takes the row-parallel path, with workers that wait passively. A value set by whoever runs
// the tests is kept, and a test about other team sizes sets them itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // libgomp reads its variables once, when it is loaded, before main: the program starts again
    // with them. Should that fail (e.g. under an emulator that cannot start the program anew) the
    // tests run with the runtime's own team, and the viewers they start still get these.
    if (!getenv("OMP_NUM_THREADS") || !getenv("OMP_WAIT_POLICY")) {
        setenv("OMP_NUM_THREADS", "2", 0);
        setenv("OMP_WAIT_POLICY", "passive", 0);
        execv("/proc/self/exe", argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
