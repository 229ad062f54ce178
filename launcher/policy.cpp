// The program's OpenMP policy: how the runtime's workers wait and where its threads run. The
// launcher applies it before the runtime starts (DecideLaunch, launcher/launcher.cpp), the viewer
// before every render (app/waiting.cpp). The figures and the history behind each choice:
// docs/performance.md, "The OpenMP defaults".
//
// - Every row is a parallel region that ends with its slowest thread. A worker that spins while it
//   waits saves waking the team on a quiet machine, and on a busy one takes the CPU that thread needs.
// - libgomp reads its spin count once, as it is loaded, so it gets one that is safe both ways.
// - libomp takes a new block time at any moment, so the viewer chooses one before every render from
//   what other programs did on its CPUs since the last, and its cgroups' quota. With nothing seen
//   yet it is none: a quiet machine loses a little by that, and a busy one gains a lot.
// - The team's own waits for a presentation, longer than libgomp's spin, follow the same choice.
// - libgomp's threads are bound, one CPU each, from the CPU the program started on: unbound, a row
//   waits for a worker queued behind another program. libomp's are left free, which served it better.
// - The team keeps the runtime's own size.
// - A variable the user set wins and keeps the program's choice out of its group; one for the
//   waiting also keeps the viewer from choosing before each render. A value that would hang or
//   crash the runtime (Harm) is no choice: it is hidden from the runtime, said on stderr, and counts
//   as unset for the launcher and the viewer alike (UserChose).
// - Where the system does not let a thread's CPUs be set, as under some emulators, the program binds
//   nothing, and libomp, which ends the process when a binding it was asked for is refused, is told to
//   leave affinity alone; a binding the user asked for is then hidden and said.
// - Windows's runtime is libomp too, under the same policy: mingw-w64's libgomp sleeps at once in
//   every barrier (libgomp/config/posix), and never spins. Windows takes a variable's name in any
//   case, and so does the policy there.
// - The launcher takes its settings out of the environment once the runtime has read them, so that
//   the process and every program it starts see the user's.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Defines

// Any of these set by the user leaves the waiting to the user, the viewer's choice before each render
// included.
static const char* const waitingNames[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "KMP_LIBRARY"};
// Any of these set by the user leaves the binding alone: a team the user sized would be packed onto
// the first cores, the same in every program that does so. All but the last ask for a binding.
static const char* const bindingNames[] = {"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY",
                                           "OMP_NUM_THREADS"};
// The variables a value of which may harm the runtime.
static const char* const guardedNames[] = {"GOMP_SPINCOUNT", "OMP_NUM_THREADS",   "OMP_PROC_BIND",
                                           "OMP_PLACES",     "GOMP_CPU_AFFINITY", "KMP_AFFINITY"};
// libgomp makes a team of OMP_NUM_THREADS on the stack of the thread that starts it, and crashes
// for tens of thousands; no machine this program runs on is served by more than this.
static const long teamLimit = 4096;

// ---------------------------------------------------------------------------------------------
// Globals

const OpenMPWaiting startWaiting = {"10000", "0"};

// ---------------------------------------------------------------------------------------------
// Internal functions

// The environment's entry of a variable, "NAME=value", matched as the system matches names: as spelled,
// or in any case; null where it is not set.
static const char* Lookup(const char* const* environment, const char* name, bool anyCase)
{
    const size_t length = strlen(name);
    for (const char* const* entry = environment; entry && *entry; ++entry)
        if ((anyCase ? strncasecmp(*entry, name, length) : strncmp(*entry, name, length)) == 0 &&
            (*entry)[length] == '=')
            return *entry;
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

// Whether a team size is a list of numbers of threads as both runtimes read it: digits, commas and
// blanks, with a number at least, and no two numbers parted by blanks alone; or libomp's "all".
static bool IsTeamList(const char* value)
{
    if (strcasecmp(value, "all") == 0) return true;
    bool number = false, blankAfterDigit = false;
    for (const char* at = value; *at; ++at) {
        if (isdigit(static_cast<unsigned char>(*at))) {
            if (blankAfterDigit) return false;
            number = true;
        } else if (*at == ' ' || *at == '\t') {
            blankAfterDigit = blankAfterDigit || (at > value && isdigit(static_cast<unsigned char>(at[-1])));
        } else if (*at == ',') {
            blankAfterDigit = false;
        } else {
            return false;
        }
    }
    return number;
}

// Whether a variable's value asks the runtime to bind its threads; those that say not to do not.
static bool AsksForBinding(const char* name, const char* value)
{
    if (!strcmp(name, "OMP_PROC_BIND") && !strcasecmp(value, "false")) return false;
    if (!strcmp(name, "KMP_AFFINITY") && (!strcasecmp(value, "none") || !strcasecmp(value, "disabled"))) return false;
    return std::any_of(std::begin(bindingNames), std::end(bindingNames) - 1, [name](const char* binding) {
        return !strcmp(binding, name);
    });
}

// Why a user's value would hang or crash the runtime; null where it would not. libgomp reads a
// negative spin count as spinning for ever; a team beyond the limit crashes libgomp and ends libomp;
// libomp sizes a team it cannot read from memory it never set, and starts millions of threads; and it
// ends the process when the system refuses a binding it was asked for.
static const char* Harm(const char* name, const char* value, bool cpusSettable)
{
    if (!strcmp(name, "GOMP_SPINCOUNT") && strchr(value, '-')) return "a negative spin count spins for ever";
    if (!strcmp(name, "OMP_NUM_THREADS")) {
        if (!IsTeamList(value)) return "not a list of numbers of threads";
        for (const char* at = value; *at; at += strspn(at, ", \t")) {
            char* end;
            if (strtol(at, &end, 10) > teamLimit) return "more threads than the limit of 4096";
            at = end > at ? end : at + strcspn(at, ",");
        }
    }
    if (BRELVANE_RUNTIME_LIBOMP && !cpusSettable && AsksForBinding(name, value))
        return "this system does not let a thread's CPUs be chosen";
    return nullptr;
}

// Whether the user chose any of the variables. A value the launcher hides from the runtime (Harm)
// is no choice: the runtime never sees it, and the program's settings take its place. Where a thread's
// CPUs cannot be set, the program chooses no binding, so only the other harms matter here.
template <size_t n> static bool UserChose(const char* const* environment, const char* const (&names)[n], bool anyCase)
{
    for (const char* name : names) {
        const char* entry = Lookup(environment, name, anyCase);
        if (entry && !Harm(name, entry + strlen(name) + 1, true)) return true;
    }
    return false;
}

// One place, one CPU, for each thread of a team as large as the CPUs, starting with the CPU the
// process started on, which keeps the initial thread: the kernel starts a process on a CPU with
// little to do, so viewers side by side do not all keep their main threads on the same one.
static std::string Places(const CpuSet& cpus, int current)
{
    std::vector<int> list;
    for (int cpu = 0; cpu < maxCpus; ++cpu)
        if (cpus.test(size_t(cpu))) list.push_back(cpu);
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
    const bool anyCase = readings.namesIgnoreCase, settable = readings.cpusSettable;
    for (const char* name : guardedNames) {
        const char* entry = Lookup(readings.environment, name, anyCase);
        const char* why = entry ? Harm(name, entry + strlen(name) + 1, settable) : nullptr;
        if (!why) continue;
        decision.warnings.push_back(std::string("ignoring ") + entry + ": " + why);  // as the user spelled it
        Change(decision, name, nullptr);
    }
    // libomp binds by default on a machine of several processor groups, and would end there too.
    if (BRELVANE_RUNTIME_LIBOMP && !settable) Change(decision, "KMP_AFFINITY", "disabled");
    if (!UserChoseWaiting(readings.environment, anyCase)) {
        Change(decision, "GOMP_SPINCOUNT", startWaiting.spinCount);
        Change(decision, "KMP_BLOCKTIME", startWaiting.blockTime);
    }
    const CpuSet* cpus = readings.cpus;
    if (BRELVANE_BINDS_THREADS && settable && !UserChose(readings.environment, bindingNames, anyCase) && cpus &&
        cpus->count() > 1) {
        Change(decision, "OMP_PROC_BIND", "close");
        Change(decision, "OMP_PLACES", Places(*cpus, readings.currentCpu).c_str());
    }
    return decision;
}

bool UserChoseWaiting(const char* const* environment, bool namesIgnoreCase)
{
    return UserChose(environment, waitingNames, namesIgnoreCase);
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
