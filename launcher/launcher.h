// The launcher: the executable's own code, which sets the OpenMP runtime's defaults and loads the viewer.
//
// It holds the launch and the program's OpenMP policy (launcher/policy.cpp says why), which the
// launcher applies at start and the viewer before every render, from the readings of the machine
// that platform/platform.h gives. Nothing here uses OpenMP or SDL. Its program-wide values are the
// policy's constants, which nobody writes; every other value is its caller's. The launch runs on
// the process's one thread, before the viewer.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// The launch (launcher/launcher.cpp)

// Sets the OpenMP defaults the user left open, loads the viewer, a loadable module found from the
// executable, starts its runtime, gives the user's environment back and runs ViewerMain. `viewer`
// is the module's name without the system's suffix, e.g. "viewer".
int LaunchViewer(int argc, char* argv[], const char* viewer);  // ViewerMain's status; 1: the viewer cannot be loaded
using ViewerEntry = int (*)(int argc, char* argv[], const CpuSet* startingCpus);  // ViewerMain; null CPUs: unknown

// ---------------------------------------------------------------------------------------------
// The launcher's decision (launcher/policy.cpp): a pure function of what the launcher read.

struct LaunchReadings {
    const char* const* environment;                  // "NAME=value" as the user gave it, up to a null
    const CpuSet* cpus;                              // the CPUs the process may run on; null: unknown
    int currentCpu;                                  // the CPU it runs on; -1: unknown
    bool namesIgnoreCase = variableNamesIgnoreCase;  // the system's rule for a variable's name
    bool cpusSettable = true;                        // the system let the launcher set its thread's CPUs
};
struct EnvironmentChange {
    std::string name;   // e.g. "GOMP_SPINCOUNT"
    bool hidden;        // taken out of the runtime's sight; false: set to value
    std::string value;  // the program's value
};
struct LaunchDecision {
    std::vector<EnvironmentChange> changes;  // each variable once, in the order they are made
    std::vector<std::string> warnings;       // lines for stderr, each to follow the program's name and ": "
};
LaunchDecision DecideLaunch(const LaunchReadings& readings);  // the settings the runtime starts with; reads nothing
// Whether the user chose how the runtime's threads wait, which the launcher and the viewer then leave
// alone. A value the launcher hides from the runtime for harming it counts as not set.
bool UserChoseWaiting(const char* const* environment,  // "NAME=value" up to a null, as in LaunchReadings
                      bool namesIgnoreCase = variableNamesIgnoreCase);

// ---------------------------------------------------------------------------------------------
// The waiting (launcher/policy.cpp). OthersBusyCpus: how many of the set's `cpus` CPUs other
// programs kept busy between two readings, during which the viewer's own threads ran for ownTicks.

struct OpenMPWaiting {
    const char* spinCount;  // libgomp's GOMP_SPINCOUNT
    const char* blockTime;  // libomp's KMP_BLOCKTIME, in ms
};
struct RenderWaiting {
    bool teamSpins;   // the team's own waits spin, rather than sleep after a short spin
    int blockTimeMs;  // libomp's block time
};
extern const OpenMPWaiting startWaiting;  // what the runtime starts with: safe on a quiet and a busy machine
// For one render: a team on so many CPUs, under a quota (0: none), others keeping so many busy, bound or not.
RenderWaiting ChooseRenderWaiting(int cpus, double quota, double othersBusyCpus, bool threadsBound);
double OthersBusyCpus(int cpus, const CpuTimes& from, const CpuTimes& to, double ownTicks);  // CPUs others kept busy
