// The program's OpenMP policy: how the runtime's workers wait and where its threads run, and why.
//
// This is the one place that says why. The launcher applies it before the runtime starts
// (DecideLaunch, launcher/launcher.cpp), the viewer before every render (app/waiting.cpp).
//
// The row-parallel renderer opens a parallel region for every row, 768 of them, and each ends only
// when its slowest thread is done. How long a worker that ran out of work spins before it sleeps
// decides how fast that is: spinning hides the cost of waking the team on a quiet machine, and on a
// busy one takes the CPUs the slowest thread waits for, since the kernel charges a worker for its
// spinning and lets the other program run first once the worker has work again. Measured with
// bench/viewer-phases.sh (docs/performance.md):
//
// - libgomp reads its spin count once, as it is loaded, so it gets the count that is safe both
//   ways: 10000, short on a quiet machine and under a quota too, where sleeping at once made each
//   of the 768 wake-ups a trip through the kernel.
// - libomp takes a new block time at any moment, so the viewer decides it again before every
//   render from what the machine did since the one before (ChooseRenderWaiting): 1 ms while the
//   CPUs are the team's own, none where other programs keep at least half of them busy or a quota
//   is below them. What others did is the time the process's starting CPUs spent busy, from
//   /proc/stat, less the process's own: the load averages of /proc/loadavg are the whole
//   machine's and lag by a minute, and after a busy spell they made libomp sleep at once on a quiet
//   machine. The quota is the smallest of the process's cgroup and those above it, read once. It
//   starts with no block time, and the first render, with nothing seen yet, does not spin: that
//   costs a quiet machine a little, and saves a busy one a lot.
// - The team's own waits, for a presentation the main thread makes between two rows, are decided
//   with it, for either runtime: a presentation takes about a millisecond, longer than libgomp's
//   spin, so on a quiet machine the team spins through it rather than be woken, one by one, after
//   it; on a shared one it sleeps after a short spin. libgomp's bound threads spin only where other
//   programs keep less than most of one CPU busy.
// - Binding: libgomp's threads are bound, one CPU each, starting with the CPU the program started
//   on, so that viewers side by side do not all keep their main threads on the same one; unbound,
//   a row waited for a worker queued behind another program, 10 to 15 times as long. libomp's are
//   left free, which measured better for it wherever other programs share the CPUs, and no worse
//   on a quiet machine. The threads start-up starts, SDL's among them, run on every CPU the process
//   started with (RunUnbound, app/loop.cpp).
// - The team keeps the runtime's own size, a thread for every CPU: the program never sets one.
// - A variable the user set always wins, and keeps the program's choice out of its group. One of
//   the user's for the waiting also keeps the viewer from deciding before each render; the team's
//   own waits then spin only where the user asked the runtime to, with OMP_WAIT_POLICY=active.
// - Two values would hang or crash the runtime (Harm below). They are hidden from it, with a line
//   on stderr, and count as unset, for the launcher and the viewer alike (UserChose): the program's
//   own settings take their place, the viewer's choice before each render included.
// - The runtime reads the settings as it starts, libgomp as it is loaded and libomp at its first
//   parallel region; the launcher then takes them out of the environment again, so that the
//   process and every program it starts see the environment the user gave.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Defines

// Any of these set by the user leaves the waiting to the user, the viewer's choice before each render
// included.
static const char* const waitingNames[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "KMP_LIBRARY"};
// Any of these set by the user leaves the binding alone: a team the user sized would be packed onto
// the first cores, the same in every program that does so.
static const char* const bindingNames[] = {"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY",
                                           "OMP_NUM_THREADS"};
// libgomp makes a team of OMP_NUM_THREADS on the stack of the thread that starts it, and crashes
// for tens of thousands; no machine this program runs on is served by more than this.
static const long teamLimit = 4096;

// ---------------------------------------------------------------------------------------------
// Globals

const OpenMPWaiting startWaiting = {"10000", "0"};

// ---------------------------------------------------------------------------------------------
// Internal functions

// The value of a variable in the environment, as getenv gives it; null where it is not set.
static const char* Lookup(const char* const* environment, const char* name)
{
    const size_t length = strlen(name);
    for (const char* const* entry = environment; entry && *entry; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    return nullptr;
}

// Sets a variable for the runtime, or hides it (value null), in place of what the decision had for it.
static void Change(LaunchDecision& decision, const char* name, const char* value)
{
    const EnvironmentChange made = {name, value == nullptr, value ? value : ""};
    for (EnvironmentChange& change : decision.changes)
        if (change.name == name) {
            change = made;
            return;
        }
    decision.changes.push_back(made);
}

// Why a user's value would hang or crash the runtime; null where it would not. libgomp reads a
// negative spin count as spinning for ever, and a team beyond the limit crashes it.
static const char* Harm(const char* name, const char* value)
{
    const char* why = nullptr;
    if (!strcmp(name, "GOMP_SPINCOUNT") && strchr(value, '-')) why = "a negative spin count spins for ever";
    if (!strcmp(name, "OMP_NUM_THREADS"))
        for (const char* at = value; *at; at += strspn(at, ", \t")) {
            char* end;
            if (strtol(at, &end, 10) > teamLimit) why = "more threads than the limit of 4096";
            at = end > at ? end : at + strcspn(at, ",");
        }
    return why;
}

// Whether the user chose any of the variables. A value the launcher hides from the runtime (Harm)
// is no choice: the runtime never sees it, and the program's settings take its place.
template <size_t n> static bool UserChose(const char* const* environment, const char* const (&names)[n])
{
    for (const char* name : names) {
        const char* value = Lookup(environment, name);
        if (value && !Harm(name, value)) return true;
    }
    return false;
}

// One place, one CPU, for each thread of a team as large as the CPUs, starting with the CPU the
// process started on, which keeps the initial thread: the kernel starts a process on a CPU with
// little to do, so viewers side by side do not all keep their main threads on the same one.
static std::string Places(const cpu_set_t& cpus, int current)
{
    std::vector<int> list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus)) list.push_back(cpu);
    size_t first = 0;
    while (first < list.size() && list[first] != current) ++first;
    std::string places;
    for (size_t i = 0; i < list.size(); ++i)
        places += (i ? ",{" : "{") + std::to_string(list[(first + i) % list.size()]) + "}";
    return places;
}

// ---------------------------------------------------------------------------------------------
// Module functions

LaunchDecision DecideLaunch(const LaunchReadings& readings)
{
    LaunchDecision decision;
    for (const char* name : {"GOMP_SPINCOUNT", "OMP_NUM_THREADS"}) {
        const char* value = Lookup(readings.environment, name);
        const char* why = value ? Harm(name, value) : nullptr;
        if (!why) continue;
        decision.warnings.push_back(std::string("ignoring ") + name + "=" + value + ": " + why);
        Change(decision, name, nullptr);
    }
    if (!UserChoseWaiting(readings.environment)) {
        Change(decision, "GOMP_SPINCOUNT", startWaiting.spinCount);
        Change(decision, "KMP_BLOCKTIME", startWaiting.blockTime);
    }
    const cpu_set_t* cpus = readings.cpus;
    if (BRELVANE_BINDS_THREADS && !UserChose(readings.environment, bindingNames) && cpus && CPU_COUNT(cpus) > 1) {
        Change(decision, "OMP_PROC_BIND", "close");
        Change(decision, "OMP_PLACES", Places(*cpus, readings.currentCpu).c_str());
    }
    return decision;
}

bool UserChoseWaiting(const char* const* environment)
{
    return UserChose(environment, waitingNames);
}

RenderWaiting ChooseRenderWaiting(int cpus, double quota, double othersBusyCpus, bool threadsBound)
{
    const bool underQuota = quota > 0 && quota < cpus;
    // Unbound threads move off a CPU that another program keeps busy: they spin unless others keep
    // half the set busy. A bound thread cannot: one busy program is enough to make the thread
    // beside it late for every row, later still once it has spun through a presentation, so bound
    // threads spin only while others keep less than three quarters of a CPU busy, which leaves room
    // for the X server, at work for every presentation.
    const double busyLimit = threadsBound ? std::min(cpus / 2.0, 0.75) : cpus / 2.0;
    return {!underQuota && othersBusyCpus < busyLimit, !underQuota && othersBusyCpus < cpus / 2.0 ? 1 : 0};
}

double OthersBusyCpus(int cpus, const CpuTimes& from, const CpuTimes& to, double ownTicks)
{
    const double all = to.all - from.all;
    if (all <= 0) return 0;
    const double others = to.busy - from.busy - ownTicks;
    return others > 0 ? cpus * others / all : 0;
}
