// Prints the OpenMP runtime's settings as the runtime itself took them, for test_openmp_defaults:
// a line "start" each time main begins (on stderr, unbuffered, so that one before a restart is not
// lost), the process's name, its OpenMP variables, the thread binding, the team and the CPUs each of its threads may
// run on, the initial thread's CPUs after the team has run, those of a thread started through RunUnbound, as SDL's
// are, and then, on stderr, the runtime's own account of its environment.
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

int main(int, char* argv[])
{
    static const char start[] = "start\n";
    if (write(2, start, sizeof start - 1) < 0) return 1;
    RestartWithOpenMPDefaults(argv);

    char name[17] = {};
    prctl(PR_GET_NAME, name);
    printf("name=%s\n", name);
    for (char** entry = environ; *entry; ++entry)
        for (const char* prefix : {"OMP_", "GOMP_", "KMP_", "BRELVANE_OPENMP_DEFAULTS="})
            if (strncmp(*entry, prefix, strlen(prefix)) == 0) printf("env %s\n", *entry);
    printf("proc_bind=%d\n", int(omp_get_proc_bind()));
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
    RunUnbound([] {
        std::thread([] {
            helperCpus = ThreadCpus();
        }).join();
        return true;
    });
    printf("helper cpus=%s\n", helperCpus.c_str());
    printf("initial cpus after=%s\n", ThreadCpus().c_str());
    fflush(stdout);
    omp_display_env(1);
    return 0;
}
