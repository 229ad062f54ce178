// The launcher: the executable's own code, which runs before the viewer is loaded, and the
// program's OpenMP policy, which the launcher applies at start and the viewer before every render
// (launcher/policy.cpp says why). Nothing here uses OpenMP or SDL. ReopenStandardStream
// (launcher/streams.cpp) is the viewer's log's as well.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// The launch

// Sets the OpenMP defaults the user left open, loads the viewer, a shared object found from the
// executable, starts its runtime, gives the user's environment back and runs ViewerMain; its status.
int LaunchViewer(int argc, char* argv[], const char* viewer);

// What the launcher reads before it decides, and all that its decision depends on.
struct LaunchReadings {
    const char* const* environment;  // "NAME=value" as the user gave it, up to a null
    const cpu_set_t* cpus;           // the CPUs the process may run on; null: unknown
    int currentCpu;                  // the CPU it runs on; -1: unknown
};
// One variable as the runtime is to find it.
struct EnvironmentChange {
    std::string name;   // e.g. "GOMP_SPINCOUNT"
    bool hidden;        // taken out of the runtime's sight; false: set to value
    std::string value;  // the program's value
};
struct LaunchDecision {
    std::vector<EnvironmentChange>
        changes;                        // each variable once; the user's values come back after the runtime's start
    std::vector<std::string> warnings;  // lines for stderr, each to follow the program's name and ": "
};
LaunchDecision DecideLaunch(const LaunchReadings& readings);  // the program's OpenMP settings; reads nothing else

// ---------------------------------------------------------------------------------------------
// The machine's readings. Each reads below `root`, "" for this machine's own /.

struct CpuTimes {
    double busy = 0, all = 0;  // clock ticks that a set of CPUs spent busy, and in all
};
double ReadCpuQuota(const char* root);  // the CPUs' time the process's cgroups allow; 0: no limit
CpuTimes ReadCpuTimes(const char* root, const cpu_set_t& cpus);  // from /proc/stat, the CPUs of the set together

// ---------------------------------------------------------------------------------------------
// The policy

// How the OpenMP runtime's idle workers wait: libgomp's GOMP_SPINCOUNT and libomp's KMP_BLOCKTIME.
struct OpenMPWaiting {
    const char* spinCount;
    const char* blockTime;
};
extern const OpenMPWaiting startWaiting;       // what the runtime starts with: safe on a quiet and a busy machine
extern const char* const waitingVariables[4];  // any of these the user set leaves the waiting to the user

// How the team waits during one render.
struct RenderWaiting {
    bool teamSpins;   // the team's own waits spin, rather than sleep
    int blockTimeMs;  // libomp's block time
};
// For a team on so many CPUs, under a quota (0: none), with other programs keeping so many busy.
RenderWaiting ChooseRenderWaiting(int cpus, double quota, double othersBusyCpus);
// How many of the set's `cpus` CPUs other programs kept busy between two readings, during which
// the viewer's own threads ran for ownTicks.
double OthersBusyCpus(int cpus, const CpuTimes& before, const CpuTimes& after, double ownTicks);

// The viewer's entry, given the CPUs the process started with (null: unknown).
using ViewerEntry = int (*)(int argc, char* argv[], const cpu_set_t* startingCpus);

// Opens the standard stream `stream` (0 to 2) onto /dev/null, or where there is no /dev onto the root
// directory, which takes no write either: in place of a closed stream, whose number a file opened
// later would take, or of one that must no longer reach its file. Not closed on exec, as a
// standard stream is not.
void ReopenStandardStream(int stream);
