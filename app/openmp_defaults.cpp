// How the OpenMP runtime's idle workers wait and where its threads run, chosen before the runtime starts.
//
// The row-parallel renderer opens a parallel region for every row, 768 of them, and each region
// ends only when its slowest thread is done. Out of the box, libgomp lets a worker that has run out
// of work spin for about 3 ms before it sleeps, and LLVM's libomp for 200 ms. On a quiet machine
// that hides the cost of waking the team 768 times. On a busy one the spinning workers take the
// cores that the slowest thread of the row is waiting for, and an image that takes a fifth of a
// second takes half a minute: the window freezes. Short spinning, with every worker kept on a core
// of its own, keeps both cases fast. Under a CPU quota smaller than the team, every spin is time
// the quota takes from the threads still at work, so there the workers sleep at once.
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
//
// What the second start must find as the first one did:
// - its name: the kernel names a process after the path it was started from, so the restart takes
//   that path again (and never /proc/self/exe, which would call it "exe");
// - its CPUs: a runtime told by the user to bind threads pins the first thread when it is loaded,
//   and that mask would survive the restart and shrink the second runtime's team to one. So the
//   CPUs the process was started with are saved before any library starts, and restored;
// - one start only: a marker variable ends any chain of restarts, and the same variable, set by a
//   developer, turns the restart off.
// Under valgrind, a debugger or the dynamic loader run by hand, a restart would leave the tool
// behind or start it over, so there is none; the program says so once on stderr.
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

// ---------------------------------------------------------------------------------------------
// Defines

// Set in the restarted image; set by a developer (to anything, e.g. "off"), it keeps the runtime's own defaults.
static const char* const markerName = "BRELVANE_OPENMP_DEFAULTS";
// For the tests only: a folder that stands in for / where the program reads /proc and /sys.
static const char* const systemRootName = "BRELVANE_TEST_SYSTEM_ROOT";

// Spin counts for libgomp, measured with bench/viewer-report.sh idle, under load and under quotas.
static const char* const shortSpinCount = "10000";
static const char* const noSpinCount = "0";

// Any of these set by the user leaves the waiting alone, and any of the second list the binding.
static const std::initializer_list<const char*> waitingNames = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME",
                                                                "KMP_LIBRARY"};
// A team the user sized is not bound: a smaller team would be packed onto the first cores, the same
// ones in every program that does this, while the others stay idle.
static const std::initializer_list<const char*> bindingNames = {"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY",
                                                                "KMP_AFFINITY", "OMP_NUM_THREADS"};

using Settings = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Globals

static cpu_set_t startingCpus;  // the CPUs the process was started with, saved before any library's initialiser
static bool startingCpusKnown = false;
static int startingCpu = -1;  // the CPU the process started on

// ---------------------------------------------------------------------------------------------
// Internal functions

// Keeps the CPUs, and the one CPU, that the process starts with, before any runtime has pinned it.
static void SaveStartingCpus(int, char**, char**)
{
    startingCpusKnown = sched_getaffinity(0, sizeof startingCpus, &startingCpus) == 0;
    startingCpu = sched_getcpu();
}

// The executable's own, run by the loader before the initialisers of libgomp and libomp.
__attribute__((section(".preinit_array"), used)) static void (*const saveStartingCpus)(int, char**,
                                                                                       char**) = SaveStartingCpus;

// Tells whether the user set any of the variables.
static bool AnySet(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (getenv(name)) return true;
    return false;
}

// A path of the system as the program reads it: under the tests' stand-in for / when one is given.
static std::string SystemPath(const std::string& path)
{
    const char* root = getenv(systemRootName);
    return root ? root + path : path;
}

// A text file's lines; none when it cannot be read.
static std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The pieces between the separators.
static std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// Tells whether a comma-separated list, such as "rw,cpu,cpuacct", holds the item.
static bool HasItem(const std::string& list, const char* item)
{
    for (const std::string& part : Split(list, ',')) {
        if (part == item) return true;
    }
    return false;
}

// One cgroup folder's limit in CPUs: v2's cpu.max ("quota period" or "max period"), else v1's
// cpu.cfs_quota_us over cpu.cfs_period_us (-1 when unlimited). 0 when there is none.
static double FolderQuota(const std::string& folder)
{
    long long quota = -1, period = 0;
    std::ifstream max(folder + "/cpu.max");
    std::string quotaText;
    if (max >> quotaText >> period) {
        if (quotaText != "max") quota = atoll(quotaText.c_str());
    } else {
        std::ifstream(folder + "/cpu.cfs_quota_us") >> quota;
        std::ifstream(folder + "/cpu.cfs_period_us") >> period;
    }
    return quota > 0 && period > 0 ? double(quota) / double(period) : 0;
}

// The smallest limit from the cgroup folder up to its hierarchy's mount point.
static double HierarchyQuota(const std::string& mountPoint, std::string relative)
{
    double smallest = 0;
    for (;;) {
        const double quota = FolderQuota(mountPoint + relative);
        if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
        if (relative.empty() || relative == "/") break;
        relative.erase(relative.find_last_of('/'));
    }
    return smallest;
}

// The CPUs' worth of time that the process's own cgroups allow it: the smallest quota of its cgroup
// and the cgroup's ancestors, in cgroup v2 or v1's cpu controller. 0 when there is no quota or no
// way to read one.
static double CpuQuota()
{
    // hierarchy ID 0 is v2's; in v1 the controllers name it, e.g. "cpu,cpuacct"
    std::vector<std::pair<bool, std::string>> memberships;  // (v2, path inside the hierarchy)
    for (const std::string& line : ReadLines(SystemPath("/proc/self/cgroup"))) {
        const std::vector<std::string> fields = Split(line, ':');
        if (fields.size() < 3) continue;
        const std::string path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (fields[0] == "0" && fields[1].empty()) memberships.push_back({true, path});
        if (HasItem(fields[1], "cpu")) memberships.push_back({false, path});
    }
    double smallest = 0;
    // A mount shows the hierarchy's folder `root` at `mountPoint`: e.g. a container's own cgroup at /sys/fs/cgroup.
    for (const std::string& line : ReadLines(SystemPath("/proc/self/mountinfo"))) {
        std::istringstream in(line);
        std::string id, parent, device, root, mountPoint, field;
        in >> id >> parent >> device >> root >> mountPoint;
        while (in >> field && field != "-") {
        }
        std::string type, source, options;
        in >> type >> source >> options;
        const bool v2 = type == "cgroup2";
        if (!v2 && !(type == "cgroup" && HasItem(options, "cpu"))) continue;
        for (const auto& membership : memberships) {
            if (membership.first != v2) continue;
            std::string relative = membership.second;
            if (root != "/") {
                if (relative.compare(0, root.size(), root) != 0) continue;
                relative.erase(0, root.size());
            }
            const double quota = HierarchyQuota(SystemPath(mountPoint), relative);
            if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
        }
    }
    return smallest;
}

// The starting CPUs, in order.
static std::vector<int> StartingCpuList()
{
    std::vector<int> cpus;
    if (!startingCpusKnown) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &startingCpus)) cpus.push_back(cpu);
    return cpus;
}

// One place, one CPU, for each thread of a team as large as the CPUs, the first of them, where the
// initial thread stays, the CPU the process started on: the kernel starts a process on a CPU with
// little to do, so viewers and other programs bound this way do not all keep their main thread,
// and every thread or child it starts, on the same first CPU. The initial thread is bound all the
// same: left free to run on every CPU, it is woken at the end of each row next to the worker that
// woke it, on that worker's CPU, and under load a render took three times as long.
static std::string Places(const std::vector<int>& cpus)
{
    size_t first = 0;
    while (first < cpus.size() && cpus[first] != startingCpu) ++first;
    if (first == cpus.size()) first = 0;
    std::string places;
    for (size_t i = 0; i < cpus.size(); ++i)
        places += (i ? ",{" : "{") + std::to_string(cpus[(first + i) % cpus.size()]) + "}";
    return places;
}

// The settings of every group the user left alone.
static Settings OpenMPDefaults()
{
    Settings settings;
    const std::vector<int> cpus = StartingCpuList();
    if (!AnySet(waitingNames)) {
        const double quota = CpuQuota();
        const bool quotaBelowTeam = quota > 0 && quota < double(cpus.empty() ? 1 : cpus.size());
        settings.push_back({"GOMP_SPINCOUNT", quotaBelowTeam ? noSpinCount : shortSpinCount});
        settings.push_back({"KMP_BLOCKTIME", "0"});
    }
    if (!AnySet(bindingNames) && cpus.size() > 1) {
        settings.push_back({"OMP_PROC_BIND", "close"});
        settings.push_back({"OMP_PLACES", Places(cpus)});
    }
    return settings;
}

// valgrind runs its programs with its own core preloaded.
static bool UnderValgrind()
{
    const char* preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "vgpreload_");
}

// Notes whether the first object, the executable itself, names a program interpreter (a loader).
static int FindInterpreter(dl_phdr_info* info, size_t, void* found)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) *static_cast<bool*>(found) |= info->dlpi_phdr[i].p_type == PT_INTERP;
    return 1;
}

// Run as "ld-linux-x86-64.so.2 ./brelvane", the kernel started the loader, which then has no loader
// of its own; started normally, the executable names one and the kernel loaded it.
static bool StartedThroughLoader()
{
    bool namesLoader = false;
    dl_iterate_phdr(FindInterpreter, &namesLoader);
    return namesLoader && getauxval(AT_BASE) == 0;
}

// Tells whether a debugger or tracer is attached.
static bool Traced()
{
    for (const std::string& line : ReadLines(SystemPath("/proc/self/status")))
        if (line.compare(0, 10, "TracerPid:") == 0) return atoi(line.c_str() + 10) != 0;
    return false;
}

// Tells whether two paths lead to the same file.
static bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The path the executable was started from, if it still leads to the running executable; else the
// executable's own path; empty when neither does. Without /proc, the path it was started from.
static std::string OwnPath()
{
    const char* startedAs = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat selfStat;
    if (stat(SystemPath("/proc/self/exe").c_str(), &selfStat) != 0)
        return startedAs && access(startedAs, X_OK) == 0 ? startedAs : "";
    // The tests' stand-in for / may hide /proc, but what is started again is always checked
    // against the real running executable: no variable can make the program start another one.
    const std::string self = "/proc/self/exe";
    if (startedAs && SameFile(startedAs, self)) return startedAs;
    char target[4096];
    const ssize_t length = readlink(self.c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    target[length] = '\0';
    return SameFile(target, self) ? target : "";
}

// Why the program must not start itself again; null when it may.
static const char* ReasonToStay()
{
    if (UnderValgrind()) return "it runs under valgrind";
    if (StartedThroughLoader()) return "it was started through the dynamic loader";
    if (Traced()) return "it runs under a debugger or tracer";
    return nullptr;
}

// Says once, on stderr, why the runtime keeps its own defaults.
static void WarnNotApplied(const char* reason)
{
    fprintf(stderr,
            "brelvane: the OpenMP runtime keeps its own defaults, as %s; on a busy machine the OpenMP "
            "renderer may be slow (%s=off runs so without this message)\n",
            reason, markerName);
}

// ---------------------------------------------------------------------------------------------
// Module functions

bool RunUnbound(bool (*phase)())
{
    // A runtime that binds its threads has put this one on a single CPU, and every thread started
    // from it, such as SDL's timer, would share that CPU with it.
    cpu_set_t bound;
    const bool widen = startingCpusKnown && pthread_getaffinity_np(pthread_self(), sizeof bound, &bound) == 0 &&
                       pthread_setaffinity_np(pthread_self(), sizeof startingCpus, &startingCpus) == 0;
    const bool done = phase();
    if (widen) pthread_setaffinity_np(pthread_self(), sizeof bound, &bound);
    return done;
}

void RestartWithOpenMPDefaults(char* argv[])
{
    if (getenv(markerName)) return;
    const Settings settings = OpenMPDefaults();
    if (settings.empty()) return;
    if (const char* reason = ReasonToStay()) {
        WarnNotApplied(reason);
        return;
    }
    const std::string path = OwnPath();
    if (path.empty()) {
        WarnNotApplied("its executable cannot be found again");
        return;
    }
    for (const auto& setting : settings) setenv(setting.first.c_str(), setting.second.c_str(), 0);
    setenv(markerName, "applied", 1);
    if (startingCpusKnown) sched_setaffinity(0, sizeof startingCpus, &startingCpus);
    execv(path.c_str(), argv);
    // The program goes on with the runtime's own defaults: slower on a busy machine, but just as right.
    const std::string reason = std::string("starting ") + path + " again failed: " + strerror(errno);
    for (const auto& setting : settings) unsetenv(setting.first.c_str());
    unsetenv(markerName);
    WarnNotApplied(reason.c_str());
}
