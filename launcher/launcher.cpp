// The launch: puts the launcher's decision into the environment, loads the viewer and starts it.
// The viewer alone is linked with OpenMP and SDL. Which settings, why, and why they are taken away
// again once its runtime has started: launcher/policy.cpp.
#include <dlfcn.h>
#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Types

// A variable the launcher changed, and what the user had there.
struct UserValue {
    std::string name;
    bool set;           // false: the user had not set it
    std::string value;  // as the user gave it
};

// ---------------------------------------------------------------------------------------------
// Internal functions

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
    const LaunchDecision decision = DecideLaunch({environ, cpusKnown ? &cpus : nullptr, sched_getcpu()});
    for (const std::string& warning : decision.warnings)
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, warning.c_str());
    std::vector<UserValue> users;
    for (const EnvironmentChange& change : decision.changes) {
        const char* user = getenv(change.name.c_str());
        users.push_back({change.name, user != nullptr, user ? user : ""});
        change.hidden ? unsetenv(change.name.c_str()) : setenv(change.name.c_str(), change.value.c_str(), 1);
    }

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
    for (const UserValue& user : users)
        user.set ? setenv(user.name.c_str(), user.value.c_str(), 1) : unsetenv(user.name.c_str());
    return run(argc, argv, cpusKnown ? &cpus : nullptr);
}
