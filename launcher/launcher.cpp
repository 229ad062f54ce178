// The executable's own code: chooses how the OpenMP runtime's idle workers wait and where its
// threads run, then loads the viewer, which alone is linked with OpenMP and SDL.
//
// The row-parallel renderer opens a parallel region for every row, 768 of them, and each ends only
// when its slowest thread is done. How long a worker that ran out of work spins before it sleeps
// decides how fast that is: spinning hides the cost of waking the team on a quiet machine, and on a
// busy one takes the cores the slowest thread waits for. libgomp reads its settings once, when it is
// loaded, and libomp at its first parallel region; so they are set here, before the viewer and its
// runtime are loaded, and taken away again once the runtime has read them: the process and every
// program it starts see the environment the user gave. A variable the user set always wins.
#include <dlfcn.h>
#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The time the CPUs of `cpus` spent busy, all of them together, in clock ticks.
static double BusyTicks(const cpu_set_t& cpus, double& allTicks)
{
    double busy = 0;
    allTicks = 0;
    std::ifstream stat("/proc/stat");
    for (std::string name, rest; stat >> name && name.compare(0, 3, "cpu") == 0;) {
        std::getline(stat, rest);
        const int cpu = atoi(name.c_str() + 3);
        if (name == "cpu" || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
        std::istringstream fields(rest);
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        busy += user + nice + system + irq + softirq + steal;
        allTicks += user + nice + system + idle + iowait + irq + softirq + steal;
    }
    return busy;
}

// How many of the CPUs of `cpus` other programs keep busy, seen over a short while. The load
// averages would not do: they are the whole machine's, and lag by a minute and more either way,
// still counting programs that have ended.
static double BusyCpus(const cpu_set_t& cpus)
{
    double allBefore, allAfter;
    const double busyBefore = BusyTicks(cpus, allBefore);
    usleep(40000);  // four ticks of each CPU's clock, at the usual 100 a second
    const double busyAfter = BusyTicks(cpus, allAfter);
    return allAfter > allBefore ? CPU_COUNT(&cpus) * (busyAfter - busyBefore) / (allAfter - allBefore) : 0;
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

double ReadCpuQuota(const char* root)
{
    double smallest = 0;
    std::ifstream memberships(std::string(root) + "/proc/self/cgroup");
    for (std::string line; std::getline(memberships, line);) {
        // "0::/path" for cgroup v2, "4:cpu,cpuacct:/path" for v1's cpu controller
        const size_t colon = line.find(':'), second = line.find(':', colon + 1);
        const std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
        const bool v2 = line.compare(0, 3, "0::") == 0;
        if (second == std::string::npos || (!v2 && controllers.find(",cpu,") == std::string::npos)) continue;
        // Where the cgroup's folder is not at its own path, as in a container, a folder above it is.
        for (const char* mount :
             v2 ? std::vector<const char*>{"", "/unified"} : std::vector<const char*>{"/cpu", "/cpu,cpuacct"}) {
            for (std::string path = line.substr(second + 1);; path.erase(path.rfind('/'))) {
                const std::string folder = std::string(root) + "/sys/fs/cgroup" + mount + path + "/";
                std::string quota;
                double period = 0;
                if (!(std::ifstream(folder + "cpu.max") >> quota >> period)) {
                    std::ifstream(folder + "cpu.cfs_quota_us") >> quota;
                    std::ifstream(folder + "cpu.cfs_period_us") >> period;
                }
                const double cpus = period > 0 && atof(quota.c_str()) > 0 ? atof(quota.c_str()) / period : 0;
                if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
                if (path.find('/') == std::string::npos || path == "/") break;
            }
        }
    }
    return smallest;
}

OpenMPWaiting ChooseWaiting(int cpus, double quota, double load)
{
    // Measured with bench/openmp-phases.sh. libgomp: a short spin is the fastest in every phase, under a
    // quota too, where sleeping at once made each of the 768 wake-ups a trip through the kernel. libomp:
    // spinning up to 1 ms is fastest while the CPUs are the team's alone. Where other programs, or a
    // quota, share them, it waits not at all: the kernel charges a worker for its spinning and lets the
    // other program run first once the worker has work again, and every row waits for that worker.
    const bool shared = (quota > 0 && quota < cpus) || load >= cpus / 2.0;
    return {"10000", shared ? "0" : "1"};
}

int LaunchViewer(int argc, char* argv[], const char* viewer)
{
    cpu_set_t cpus;
    const bool cpusKnown = sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    std::vector<Change> changes;
    for (const char* name : {"GOMP_SPINCOUNT", "OMP_NUM_THREADS"})
        if (getenv(name) && Harmful(name, getenv(name))) Set(changes, name, nullptr);
    if (!AnySet(waitingNames)) {
        const double load = cpusKnown ? BusyCpus(cpus) : 0;
        const OpenMPWaiting waiting = ChooseWaiting(cpusKnown ? CPU_COUNT(&cpus) : 1, ReadCpuQuota(""), load);
        Set(changes, "GOMP_SPINCOUNT", waiting.spinCount);
        Set(changes, "KMP_BLOCKTIME", waiting.blockTime);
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
