// Loaded by openmp_probe as the viewer would be, for test_openmp_defaults. Prints the settings the
// launcher adds, as its decision gives them, the process's name and its OpenMP variables as the
// running process sees them, the thread binding, the team and the CPUs each of its threads may run
// on, the initial thread's CPUs, those of a thread started through RunUnbound, as SDL's are, and
// then, on stderr, the runtime's own account of what it took.
//
// With the argument "view" it then runs as the viewer itself, for the end-to-end tests: its phases
// are the viewer's, and before each render it prints how often the waiting policy has read the
// CPUs' time and chosen since the render before. Those calls are wrapped at link time
// (-Wl,--wrap), so the viewer's code runs unchanged.
#include <omp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "fractal/fractal.h"
#include "launcher/launcher.h"

// The calls of the waiting policy since the last render, and the renders so far; main thread only.
static int readings = 0, choices = 0, renders = 0;

// The linker knows the wrapped C++ functions by their mangled names, and so these by theirs.
// ReadCpuTimes's depends on the size of a size_t, and comes from the build (tests/CMakeLists.txt).
CpuTimes RealReadCpuTimes(const char* root, const CpuSet& cpus) asm("__real_" BRELVANE_READ_CPU_TIMES);
RenderWaiting RealChooseRenderWaiting(int cpus, double quota, double others,
                                      bool bound) asm("__real__Z19ChooseRenderWaitingiddb");
void RealRenderFractal(int fractalIndex, int colormapIndex) asm("__real__Z13RenderFractalii");

CpuTimes CountedReadCpuTimes(const char* root, const CpuSet& cpus) asm("__wrap_" BRELVANE_READ_CPU_TIMES);
CpuTimes CountedReadCpuTimes(const char* root, const CpuSet& cpus)
{
    ++readings;
    return RealReadCpuTimes(root, cpus);
}

RenderWaiting CountedChooseRenderWaiting(int cpus, double quota, double others,
                                         bool bound) asm("__wrap__Z19ChooseRenderWaitingiddb");
RenderWaiting CountedChooseRenderWaiting(int cpus, double quota, double others, bool bound)
{
    ++choices;
    return RealChooseRenderWaiting(cpus, quota, others, bound);
}

void ReportedRenderFractal(int fractalIndex, int colormapIndex) asm("__wrap__Z13RenderFractalii");
void ReportedRenderFractal(int fractalIndex, int colormapIndex)
{
    printf("render %d: readings=%d choices=%d\n", ++renders, readings, choices);
    fflush(stdout);
    readings = choices = 0;
    RealRenderFractal(fractalIndex, colormapIndex);
}

// The CPUs the calling thread may run on, e.g. "0,1,5".
static std::string ThreadCpus()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return "unknown";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

MODULE_ENTRY void StartOpenMP()
{
    StartOpenMPRuntime();
}

MODULE_ENTRY int ViewerMain(int argc, char* argv[], const CpuSet* startingCpus)
{
    // The launcher's decision depends on nothing but the environment the user gave, which the
    // process has again by now, the CPUs and the current CPU: the same decision says what the
    // launcher set, but for the first of the places, which the tests read from the threads instead.
    const LaunchDecision decision = DecideLaunch({Environment(), startingCpus, CurrentCpu()});
    for (const EnvironmentChange& change : decision.changes)
        if (!change.hidden) printf("set %s=%s\n", change.name.c_str(), change.value.c_str());
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    printf("name=%s\n", name);
    for (char** entry = environ; *entry; ++entry)
        for (const char* prefix : {"OMP_", "GOMP_", "KMP_"})
            if (strncmp(*entry, prefix, strlen(prefix)) == 0) printf("env %s\n", *entry);
    for (const char* variable : {"OMP_PROC_BIND", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "OMP_NUM_THREADS"})
        if (const char* value = getenv(variable)) printf("getenv %s=%s\n", variable, value);
    printf("proc_bind=%d\n", int(omp_get_proc_bind()));
#ifdef KMP_VERSION_MAJOR
    // libomp's account of its environment reads the environment again, which is the user's by now.
    printf("blocktime=%d\n", kmp_get_blocktime());
#endif
    std::vector<std::string> threadCpus(static_cast<size_t>(omp_get_max_threads()));
    int team = 0;
#pragma omp parallel
    {
#pragma omp single
        team = omp_get_num_threads();
        threadCpus[size_t(omp_get_thread_num())] = ThreadCpus();
    }
    printf("team=%d\n", team);
    for (int thread = 0; thread < team; ++thread)
        printf("thread %d cpus=%s\n", thread, threadCpus[size_t(thread)].c_str());
    printf("initial cpus=%s\n", ThreadCpus().c_str());
    static std::string helperCpus;
    RunUnbound(
        [] {
            std::thread([] {
                helperCpus = ThreadCpus();
            }).join();
            return true;
        },
        startingCpus);
    printf("helper cpus=%s\n", helperCpus.c_str());
    printf("initial cpus after=%s\n", ThreadCpus().c_str());
    fflush(stdout);
    omp_display_env(1);
    return argc > 1 && strcmp(argv[1], "view") == 0 ? RunViewer(startingCpus) : 0;
}
