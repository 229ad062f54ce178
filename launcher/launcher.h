// The launcher: the executable's own code, which runs before the viewer is loaded. It chooses how
// the OpenMP runtime's idle workers wait and where its threads run, then loads the viewer, which
// alone is linked with OpenMP and SDL. Nothing here uses either. ReopenStandardStream
// (launcher/streams.cpp, the library brelvane_streams) is the viewer's log's as well.
#pragma once

#include <sched.h>

// How the OpenMP runtime's idle workers wait: libgomp's GOMP_SPINCOUNT and libomp's KMP_BLOCKTIME.
struct OpenMPWaiting {
    const char* spinCount;
    const char* blockTime;
};

// Sets the OpenMP defaults the user left open, loads the viewer, a shared object found from the
// executable, starts its runtime, gives the user's environment back and runs ViewerMain; its status.
int LaunchViewer(int argc, char* argv[], const char* viewer);
double ReadCpuQuota(const char* root);  // the CPUs' time the process's cgroups allow, below root ("": /); 0: no limit
OpenMPWaiting ChooseWaiting(int cpus, double quota, double load);  // for so many CPUs, a quota (0: none), a load

// The viewer's entry, given the CPUs the process started with (null: unknown) and the OpenMP
// settings the launcher added, "NAME=value", up to a null.
using ViewerEntry = int (*)(int argc, char* argv[], const cpu_set_t* startingCpus, const char* const* settings);

// Opens the standard stream `stream` (0 to 2) onto /dev/null, or where there is no /dev onto the root
// directory, which takes no write either: in place of a closed stream, whose number a file opened
// later would take, or of one that must no longer reach its file. Not closed on exec, as a
// standard stream is not.
void ReopenStandardStream(int stream);
