// The executable's own code: gives the OpenMP runtime the program's settings (launcher/policy.cpp
// says which and why), then loads the viewer, which alone is linked with OpenMP and SDL. libgomp
// reads its settings once, when it is loaded, and libomp at its first parallel region; so they are
// set here, before the viewer and its runtime are loaded, and taken away again once the runtime has
// read them: the process and every program it starts see the environment the user gave.
#include <dlfcn.h>
#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Defines

// Any of these set by the user leaves the waiting alone, and any of the second list the binding: a
// team the user sized would be packed onto the first cores, the same in every program that does so.
static const char* const waitingNames[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "KMP_LIBRARY"};
static const char* const bindingNames[] = {"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY",
                                           "OMP_NUM_THREADS"};
// libgomp makes a team of OMP_NUM_THREADS on the stack of the thread that starts it, and crashes
// for tens of thousands; no machine this program runs on is served by more than this.
static const long teamLimit = 4096;

// ---------------------------------------------------------------------------------------------
// Types

struct Change {
    std::string name;
    bool userSet;           // the user's value is put back once the runtime has read its own
    std::string userValue;  // as the user gave it
};

// ---------------------------------------------------------------------------------------------
// Internal functions

// Tells whether the user set any of the variables.
template <size_t n> static bool AnySet(const char* const (&names)[n])
{
    for (const char* name : names)
        if (getenv(name)) return true;
    return false;
}

// Tells whether a user's value would hang or crash the runtime, and says so: libgomp reads a
// negative spin count as spinning for ever, and a team beyond the limit crashes it.
static bool Harmful(const char* name, const char* value)
{
    const char* why = nullptr;
    if (!strcmp(name, "GOMP_SPINCOUNT") && strchr(value, '-')) why = "a negative spin count spins for ever";
    if (!strcmp(name, "OMP_NUM_THREADS"))
        for (const char* at = value; *at; at += strspn(at, ", \t")) {
            char* end;
            if (strtol(at, &end, 10) > teamLimit) why = "more threads than the limit of 4096";
            at = end > at ? end : at + strcspn(at, ",");
        }
    if (why) fprintf(stderr, "%s: ignoring %s=%s: %s\n", program_invocation_short_name, name, value, why);
    return why;
}

// Sets a variable for the runtime, remembering what the user had.
static void Set(std::vector<Change>& changes, const char* name, const char* value)
{
    const char* user = getenv(name);
    changes.push_back({name, user != nullptr, user ? user : ""});
    value ? setenv(name, value, 1) : unsetenv(name);
}

// One place, one CPU, for each thread of a team as large as the CPUs, starting with the CPU the
// process started on, which keeps the initial thread: the kernel starts a process on a CPU with
// little to do, so viewers side by side do not all keep their main threads on the same one.
static std::string Places(const cpu_set_t& cpus)
{
    std::vector<int> list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus)) list.push_back(cpu);
    const int current = sched_getcpu();
    size_t first = 0;
    while (first < list.size() && list[first] != current) ++first;
    std::string places;
    for (size_t i = 0; i < list.size(); ++i)
        places += (i ? ",{" : "{") + std::to_string(list[(first + i) % list.size()]) + "}";
    return places;
}

// The viewer's file: found from the running executable, by the path its installation or its build
// gives it; empty when the executable cannot be found. Run by hand as "ld.so brelvane", the
// executable is the loader and argv[0] the program.
static std::string ViewerPath(const char* argv0, const char* viewer)
{
    char self[PATH_MAX];
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!realpath(getauxval(AT_BASE) ? "/proc/self/exe" : argv0, self) && !(started && realpath(started, self)))
        return "";
    const std::string folder = std::string(self).substr(0, std::string(self).rfind('/') + 1);
    const std::string installed = folder + BRELVANE_VIEWER_FOLDER "/" + viewer;
    return access(installed.c_str(), R_OK) == 0 ? installed : folder + viewer;
}

// ---------------------------------------------------------------------------------------------
// Module functions

int LaunchViewer(int argc, char* argv[], const char* viewer)
{
    cpu_set_t cpus;
    const bool cpusKnown = sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    std::vector<Change> changes;
    for (const char* name : {"GOMP_SPINCOUNT", "OMP_NUM_THREADS"})
        if (getenv(name) && Harmful(name, getenv(name))) Set(changes, name, nullptr);
    if (!AnySet(waitingNames)) {
        Set(changes, "GOMP_SPINCOUNT", startWaiting.spinCount);
        Set(changes, "KMP_BLOCKTIME", startWaiting.blockTime);
    }
    // Bound, libgomp's threads keep their CPUs beside a busy program; unbound, a row waited for a
    // worker queued behind it, 10 to 15 times as long. libomp's fared better unbound in every phase
    // that shares the CPUs, up to half the time, and no worse on a quiet machine.
    if (BRELVANE_BINDS_THREADS && !AnySet(bindingNames) && cpusKnown && CPU_COUNT(&cpus) > 1) {
        Set(changes, "OMP_PROC_BIND", "close");
        Set(changes, "OMP_PLACES", Places(cpus).c_str());
    }
    std::vector<std::string> applied;
    for (const Change& change : changes)
        if (const char* value = getenv(change.name.c_str())) applied.push_back(change.name + "=" + value);

    const std::string path = ViewerPath(argv[0], viewer);
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto start = handle ? reinterpret_cast<void (*)()>(dlsym(handle, "StartOpenMP")) : nullptr;
    const auto run = handle ? reinterpret_cast<ViewerEntry>(dlsym(handle, "ViewerMain")) : nullptr;
    if (!start || !run) {
        const char* why = path.empty() ? "the program's own file cannot be found" : dlerror();
        fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, viewer, why);
        return 1;
    }
    start();
    // Newest first: a harmful value hidden and then replaced by the program's own comes back last.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change)
        change->userSet ? setenv(change->name.c_str(), change->userValue.c_str(), 1) : unsetenv(change->name.c_str());
    std::vector<const char*> settings;
    for (const std::string& setting : applied) settings.push_back(setting.c_str());
    settings.push_back(nullptr);
    return run(argc, argv, cpusKnown ? &cpus : nullptr, settings.data());
}
