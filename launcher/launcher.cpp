// The launch: puts the launcher's decision into the environment, loads the viewer and starts it.
// The viewer alone is linked with OpenMP and SDL. Which settings, why, and why they are taken away
// again once its runtime has started: launcher/policy.cpp.
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Types

// A variable the launcher changed, and what the user had there.
struct UserValue {
    std::string name;            // as the launcher names it
    bool set;                    // false: the user had not set it
    std::string spelled, value;  // as the user gave them: on Windows the name may be in another case
};

// ---------------------------------------------------------------------------------------------
// Internal functions

// Whether the system lets a thread's CPUs be set, tried on the launcher's own thread with the CPUs it
// has already, and undone: some emulators refuse it, and libomp ends the process when a binding it
// was asked for is refused.
static bool CpusSettable(const CpuSet& cpus)
{
    CpuSet before, after;
    if (!MoveThread(cpus, before)) return false;
    MoveThread(before, after);
    return true;
}

// The viewer's file: found from the running executable, by the path its installation or its build
// gives it; empty when the executable cannot be found. Windows's installation and its zip alike keep
// it beside the program, and nowhere else: a folder above the program's may be anyone's (the root of
// a second drive, the Downloads folder a zip was unpacked in), and a viewer there would be loaded
// in the program's place.
static std::string ViewerPath(const char* argv0, const std::string& viewer)
{
    const std::string folder = ExecutableFolder(argv0);
    if (folder.empty()) return "";
#ifdef BRELVANE_VIEWER_FOLDER
    const std::string installed = folder + BRELVANE_VIEWER_FOLDER "/" + viewer;
    if (FileReadable(installed)) return installed;
#endif
    return folder + viewer;
}

// ---------------------------------------------------------------------------------------------
// Module functions

int LaunchViewer(int argc, char* argv[], const char* viewer)
{
    // First of all: an installer started from here on must not replace the files under it.
    MarkProgramRunning();
    CpuSet cpus;
    const bool cpusKnown = ReadProcessCpus(cpus);
    LaunchReadings readings = {Environment(), cpusKnown ? &cpus : nullptr, CurrentCpu()};
    readings.cpusSettable = !cpusKnown || CpusSettable(cpus);
    const LaunchDecision decision = DecideLaunch(readings);
    for (const std::string& warning : decision.warnings) {
        const std::string line = std::string(ProgramName()) + ": " + warning + "\n";
        SayOnStderr(line.data(), line.size());
    }
    std::vector<UserValue> users;
    for (const EnvironmentChange& change : decision.changes) {
        UserValue user = {change.name, false, "", ""};
        user.set = FindVariable(change.name.c_str(), user.spelled, user.value);
        users.push_back(user);
        SetEnvironment(change.name.c_str(), change.hidden ? nullptr : change.value.c_str());
    }

    const std::string file = std::string(viewer) + loadableSuffix;
    const std::string path = ViewerPath(argv[0], file);
    const LoadedModule module = path.empty() ? LoadedModule{} : LoadModule(path);
    const auto start = reinterpret_cast<void (*)()>(ModuleEntry(module, "StartOpenMP"));
    const auto run = reinterpret_cast<ViewerEntry>(ModuleEntry(module, "ViewerMain"));
    if (!start || !run) {
        const char* missing = start ? "ViewerMain" : "StartOpenMP";
        const std::string why = path.empty()    ? "the program's own file cannot be found"
                                : module.handle ? path + ": undefined symbol: " + missing
                                                : module.error;
        SayFatal((std::string(ProgramName()) + ": cannot load " + file + ": " + why + "\n").c_str());
        return 1;
    }
    start();
    // Set by the user's spelling, which on Windows takes the program's out as well.
    for (const UserValue& user : users)
        SetEnvironment((user.set ? user.spelled : user.name).c_str(), user.set ? user.value.c_str() : nullptr);
    return run(argc, argv, cpusKnown ? &cpus : nullptr);
}
