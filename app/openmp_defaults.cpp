// How the OpenMP runtime's idle workers wait, chosen before the runtime starts.
//
// The row-parallel renderer opens a parallel region for every row, 768 of them, and each region
// ends only when its slowest thread is done. Out of the box, libgomp lets a worker that has run out
// of work spin for about 3 ms before it sleeps, and LLVM's libomp for 200 ms. On a quiet machine
// that hides the cost of waking the team 768 times. On a busy one the spinning workers take the
// cores that the slowest thread of the row is waiting for, and an image that takes a fifth of a
// second takes half a minute: the window freezes. Short spinning, with every thread kept on a core
// of its own, keeps both cases fast.
//
// A user's own choice always wins: a variable of a group below that is already set, even to
// something the runtime will reject, leaves the whole group alone. Waiting settings in particular
// override each other inside the runtime (GOMP_SPINCOUNT wins over OMP_WAIT_POLICY), so a user who
// names one must not find another added.
//
// The runtime reads these variables once, when it is loaded, before main runs: setting them
// afterwards changes nothing. Nor can the program set them earlier. A function in the executable's
// .preinit_array does run before every library's initialisers, but also before the C library has
// taken the environment from the stack, which then drops what the function added. So the program
// starts itself once more, with the variables added, before it does anything else; the second
// start finds them set and goes on. It costs one more start of the executable, a few milliseconds.
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "app/app.h"

// ---------------------------------------------------------------------------------------------
// Defines

struct Setting {
    const char* name;
    const char* value;
};

struct SettingGroup {
    std::initializer_list<const char*> userNames;  // any of these set by the user: leave the group alone
    std::initializer_list<Setting> defaults;
};

// Values are measured with bench/viewer-report.sh, idle and under load.
static const SettingGroup settingGroups[] = {
    // How long a worker with nothing to do spins before it sleeps: libgomp counts spins, libomp
    // milliseconds. Each runtime ignores the other's variable.
    {{"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "KMP_LIBRARY"},
     {{"GOMP_SPINCOUNT", "10000"}, {"KMP_BLOCKTIME", "0"}}},
    // Every thread stays on its own core: a worker woken for the next row finds its core, and its
    // caches, where it left them. Only for a team of the runtime's own size, a thread for every
    // core: a smaller team would be packed onto the first cores, the same ones in every program
    // that does this, while the others stay idle.
    {{"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY", "OMP_NUM_THREADS"},
     {{"OMP_PROC_BIND", "close"}}},
};

// ---------------------------------------------------------------------------------------------
// Internal functions

static bool AnySet(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (getenv(name)) return true;
    return false;
}

// Sets the defaults of every group the user left alone; tells whether it set any.
static bool SetOpenMPDefaults()
{
    bool added = false;
    for (const SettingGroup& group : settingGroups) {
        if (AnySet(group.userNames)) continue;
        for (const Setting& setting : group.defaults) setenv(setting.name, setting.value, 0);
        added = true;
    }
    return added;
}

// ---------------------------------------------------------------------------------------------
// Module functions

void RestartWithOpenMPDefaults(char* argv[])
{
    if (!SetOpenMPDefaults()) return;
    // The running executable itself, wherever argv[0] points. Should the start fail, the program
    // goes on with the runtime's own defaults: slower on a busy machine, but just as right.
    execv("/proc/self/exe", argv);
}
