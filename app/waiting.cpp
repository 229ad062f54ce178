// How the OpenMP team waits, decided again before every render (the policy and why: launcher/policy.cpp).
#include <omp.h>

#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "colour/colour.h"
#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Globals

// Main thread only.
static struct {
    bool active = false;  // the program decides; false: the user chose the waiting, or nothing is known
    CpuSet cpus;          // the CPUs the process started with, which the team shares
    double quota = 0;     // the CPUs' time the cgroups allow; 0: no limit
    bool seen = false;    // a reading was taken before
    CpuTimes last;        // the CPUs' time at the last reading
    double lastOwn = 0;   // the process's own CPU time then, in CpuTimes' ticks
} waiting;

// ---------------------------------------------------------------------------------------------
// Internal functions

// Puts a decision in force: the team's own waits, and libomp's block time.
static void Apply(const RenderWaiting& chosen)
{
    SetTeamWaiting(chosen.teamSpins);
#ifdef KMP_VERSION_MAJOR
    kmp_set_blocktime(chosen.blockTimeMs);
#endif
}

// ---------------------------------------------------------------------------------------------
// Module functions

bool StartWaitingPolicy(const CpuSet* cpus)
{
    // The user's choice keeps the runtime as the user set it, and the team's own waits then spin
    // only when the user asked the runtime to. A value the launcher hid is no choice: the runtime
    // took the program's settings in its place, and they go on being decided here.
    if (UserChoseWaiting(Environment())) {
        const char* policy = getenv("OMP_WAIT_POLICY");
        SetTeamWaiting(policy && strcasecmp(policy, "active") == 0);
        waiting.active = false;
        return false;
    }
    waiting.active = cpus != nullptr;
    if (cpus) waiting.cpus = *cpus;
    waiting.quota = ReadCpuQuota("");
    waiting.seen = false;
    Apply({false, 0});  // as the runtime started: nothing is known yet
    return waiting.active;
}

void AdaptWaiting()
{
    if (!waiting.active) return;
    const CpuTimes now = ReadCpuTimes("", waiting.cpus);
    const double own = OwnCpuTicks();
    const int cpus = int(waiting.cpus.count());
    // Within a tick of the reading before, /proc/stat has nothing new: the decision stands.
    if (waiting.seen && now.all > waiting.last.all)
        Apply(ChooseRenderWaiting(cpus, waiting.quota, OthersBusyCpus(cpus, waiting.last, now, own - waiting.lastOwn),
                                  BRELVANE_BINDS_THREADS));
    waiting.seen = true;
    waiting.last = now;
    waiting.lastOwn = own;
}
