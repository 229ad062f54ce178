// The program's waiting and binding settings for the OpenMP runtime: taken by the runtime when the
// user gave none, never in the way of the user's own, gone from the environment once the runtime has
// read them, and the same under valgrind, a tracer or the loader run by hand. Each case starts a
// stand-in for the executable, the same launcher loading a probe instead of the viewer, which
// reports what the runtime took; the CPU quota is read from stand-in cgroup trees.
#include <link.h>
#include <omp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "launcher/launcher.h"
#include "support.h"

// How the probe is started.
enum class Start {
    directly,       // execve of its path, as a shell does
    throughLoader,  // "ld-linux-x86-64.so.2 probe", the dynamic loader run by hand
    traced,         // under a tracer, as under gdb or strace
    underValgrind,  // valgrind -q probe
};

struct ProbeOptions {
    std::vector<std::string> extra;  // NAME=value added to the environment
    Start start = Start::directly;
    const CpuSet* cpus = nullptr;  // the CPUs the probe starts with; the test's own when null
    std::string program = BRELVANE_OPENMP_PROBE;
};

struct ProbeResult {
    std::string output;  // stdout and stderr together
    int status = -1;
};

// The loader this test program names, which the probe names too.
static std::string Loader()
{
    std::string loader;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string*>(found) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        },
        &loader);
    return loader;
}

// Follows a traced child to its end, passing on every signal but the tracer's own stops; its status.
static int Trace(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        const int signal = WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(signal == SIGTRAP ? 0 : signal)));
    }
    return status;
}

// The probe's output and exit status, started with the caller's environment less every OpenMP
// variable, plus the options' extra settings.
static ProbeResult RunProbe(const ProbeOptions& options)
{
    std::vector<std::string> environment = EnvironmentWithout({"OMP_", "GOMP_", "KMP_", "LD_PRELOAD="});
    environment.insert(environment.end(), options.extra.begin(), options.extra.end());
    std::vector<char*> envp = EnvironmentPointers(environment);
    std::string loader = Loader(), probe = options.program, valgrind = "/usr/bin/valgrind", quiet = "-q";
    std::vector<char*> argv;
    if (options.start == Start::throughLoader) argv.push_back(&loader[0]);
    if (options.start == Start::underValgrind) argv.insert(argv.end(), {&valgrind[0], &quiet[0]});
    argv.push_back(&probe[0]);
    argv.push_back(nullptr);

    int out[2];
    ProbeResult result;
    if (pipe(out) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        CpuSet before;  // the child's one thread is the process
        if (options.cpus && !MoveThread(*options.cpus, before)) _exit(126);
        if (options.start == Start::traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    int status = 0;
    if (options.start == Start::traced) status = Trace(pid);  // the probe's output is far less than the pipe holds
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, size_t(n));
    close(out[0]);
    if (options.start != Start::traced) waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

static ProbeResult RunProbe(const std::vector<std::string>& extra, const CpuSet* cpus = nullptr)
{
    ProbeOptions options;
    options.extra = extra;
    options.cpus = cpus;
    return RunProbe(options);
}

// The value the runtime reports for one of its variables: libgomp writes NAME = 'value', libomp
// [host] NAME='value'. Empty when it reports no such variable. libomp 14 gives KMP_BLOCKTIME in
// milliseconds with no unit, '200', and its greatest value as '2147483647'. libomp 19 counts in
// microseconds and writes '200ms, with its unit and without the closing quote, and its greatest,
// INT_MAX microseconds, as '2147483ms: both are read as libomp 14 writes them.
static std::string Reported(const std::string& output, const std::string& name)
{
    for (const std::string& form : {" " + name + " = '", "] " + name + "='"}) {
        const size_t at = output.find(form);
        if (at == std::string::npos) continue;
        const size_t begin = at + form.size();
        std::string value = output.substr(begin, output.find_first_of("'\n", begin) - begin);
        if (value.size() > 2 && value.compare(value.size() - 2, 2, "ms") == 0) {
            value.resize(value.size() - 2);
            if (value == "2147483") value = "2147483647";
        }
        return value;
    }
    return "";
}

// The rest of the probe's line that starts with `key`, e.g. "team=" gives "2"; "absent" if there is none.
static std::string Line(const std::string& output, const std::string& key)
{
    const size_t at = ("\n" + output).find("\n" + key);
    if (at == std::string::npos) return "absent";
    const size_t begin = at + key.size();
    return output.substr(begin, output.find('\n', begin) - begin);
}

// The CPUs in a list such as "0,1,5".
static std::set<int> CpusOf(const std::string& list)
{
    std::set<int> cpus;
    for (size_t at = 0; at < list.size(); at = list.find(',', at) + 1) {
        cpus.insert(atoi(list.c_str() + at));
        if (list.find(',', at) == std::string::npos) break;
    }
    return cpus;
}

// Up to two of the CPUs this test may use: enough for a team of one to show, whatever the machine.
static CpuSet TwoCpus(std::set<int>& chosen)
{
    CpuSet mine, two;
    ReadProcessCpus(mine);
    for (int cpu = 0; cpu < maxCpus && chosen.size() < 2; ++cpu)
        if (mine.test(size_t(cpu))) {
            two.set(size_t(cpu));
            chosen.insert(cpu);
        }
    return two;
}

// Checks that the runtime took for its waiting what is expected; "set" expects what the launcher
// says it set, which depends on the machine's shape. libgomp reports only its spin count and libomp
// only its block time.
static void ExpectWaiting(const std::string& output, const std::string& spinCount, const std::string& blockTime)
{
    const std::string spin = spinCount == "set" ? Line(output, "set GOMP_SPINCOUNT=") : spinCount;
    const std::string block = blockTime == "set" ? Line(output, "set KMP_BLOCKTIME=") : blockTime;
    // libomp's account of its environment reads the environment again, which is the user's by then;
    // the probe asks libomp itself.
    const std::string spinTaken = Reported(output, "GOMP_SPINCOUNT");
    const std::string blockTaken = Line(output, "blocktime=") != "absent" ? Line(output, "blocktime=") : "";
    ASSERT_FALSE(spinTaken.empty() && blockTaken.empty()) << "the runtime reports neither way of waiting:\n" << output;
    if (!spinTaken.empty()) {
        EXPECT_EQ(spinTaken, spin) << output;
    }
    if (!blockTaken.empty()) {
        EXPECT_EQ(blockTaken, block) << output;
    }
}

// ---------------------------------------------------------------------------------------------
// What the runtime takes

// The binding the program gives where the user chose none: libgomp's threads close together, one CPU
// each; LLVM libomp's none.
static const omp_proc_bind_t programsBinding = BRELVANE_BINDS_THREADS ? omp_proc_bind_close : omp_proc_bind_false;

struct DefaultsCase {
    std::vector<std::string> userSettings;
    const char* spinCount;  // what libgomp takes for GOMP_SPINCOUNT; "set": the launcher's
    const char* blockTime;  // what libomp takes for KMP_BLOCKTIME; "set": the launcher's
    omp_proc_bind_t binding;
};

TEST(OpenMPDefaultsTest, TheRuntimeTakesTheProgramsSettingsUnlessTheUserChoseOtherwise)
{
    const DefaultsCase cases[] = {
        {{}, "set", "set", programsBinding},
        // A user's waiting policy stands, though the program's spin count would outrank it.
        {{"OMP_WAIT_POLICY=active"}, "30000000000", "2147483647", programsBinding},
        {{"GOMP_SPINCOUNT=123"}, "123", "200", programsBinding},
        {{"KMP_BLOCKTIME=7"}, "300000", "7", programsBinding},
        {{"OMP_PROC_BIND=false"}, "set", "set", omp_proc_bind_false},
        {{"OMP_PROC_BIND=spread", "OMP_WAIT_POLICY=passive"}, "0", "0", omp_proc_bind_spread},
        // A team the user sized is not bound to the first cores.
        {{"OMP_NUM_THREADS=2"}, "set", "set", omp_proc_bind_false},
    };
    for (const DefaultsCase& c : cases) {
        std::string label = "user settings:";
        for (const std::string& setting : c.userSettings) label += " " + setting;
        SCOPED_TRACE(label);
        const ProbeResult probe = RunProbe(c.userSettings);
        EXPECT_EQ(probe.status, 0) << probe.output;
        EXPECT_EQ(Line(probe.output, "proc_bind="), std::to_string(int(c.binding))) << probe.output;
        ExpectWaiting(probe.output, c.spinCount, c.blockTime);
        // Nothing is said, and the kernel's name for the process, which ps, pgrep and top show, is its own.
        EXPECT_EQ(CountOf(probe.output, "openmp_probe:"), 0) << probe.output;
        EXPECT_EQ(Line(probe.output, "name="), "openmp_probe") << probe.output;
    }
}

// Once the runtime has read them, the program's settings are gone again: the process, and every
// program it starts, sees the environment the user gave, with the user's own values.
TEST(OpenMPDefaultsTest, TheRunningProcessKeepsTheUsersEnvironment)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"OMP_WAIT_POLICY=passive"},
        {"OMP_PROC_BIND=spread", "KMP_BLOCKTIME=3"},
        {"GOMP_SPINCOUNT=-5", "OMP_NUM_THREADS=99999"},
    };
    for (const auto& user : cases) {
        std::string label = "user settings:";
        for (const std::string& setting : user) label += " " + setting;
        SCOPED_TRACE(label);
        const ProbeResult probe = RunProbe(user);
        std::set<std::string> seen;
        std::istringstream lines(probe.output);
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 4, "env ") == 0) seen.insert(line.substr(4));
        EXPECT_EQ(seen, std::set<std::string>(user.begin(), user.end())) << probe.output;
        for (const std::string name : {"OMP_PROC_BIND", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "OMP_NUM_THREADS"}) {
            std::string expected = "absent";
            for (const std::string& setting : user)
                if (setting.compare(0, name.size() + 1, name + "=") == 0) expected = setting.substr(name.size() + 1);
            EXPECT_EQ(Line(probe.output, "getenv " + name + "="), expected) << probe.output;
        }
    }
}

// A spin count libgomp would spin for ever on, or a team that crashes it: the program says so and
// goes on with its own settings, the team of the runtime's own size.
TEST(OpenMPDefaultsTest, HarmfulValuesAreReportedAndReplacedByTheProgramsOwn)
{
    std::set<int> given;
    const CpuSet cpus = TwoCpus(given);
    struct HarmfulCase {
        std::string setting;
        const char* message;
    };
    const HarmfulCase cases[] = {
        {"GOMP_SPINCOUNT=-5", "ignoring GOMP_SPINCOUNT=-5: a negative spin count spins for ever\n"},
        {"GOMP_SPINCOUNT= -1", "ignoring GOMP_SPINCOUNT= -1: "},
        {"OMP_NUM_THREADS=99999", "ignoring OMP_NUM_THREADS=99999: more threads than the limit of 4096\n"},
        {"OMP_NUM_THREADS=2,99999999999999999999", "ignoring OMP_NUM_THREADS=2,99999999999999999999: "},
    };
    for (const HarmfulCase& c : cases) {
        SCOPED_TRACE(c.setting);
        const ProbeResult probe = RunProbe({c.setting}, &cpus);
        EXPECT_EQ(probe.status, 0) << probe.output;
        EXPECT_EQ(CountOf(probe.output, "openmp_probe: "), 1) << probe.output;
        EXPECT_NE(probe.output.find("openmp_probe: " + std::string(c.message)), std::string::npos) << probe.output;
        EXPECT_EQ(Line(probe.output, "team="), std::to_string(given.size())) << probe.output;
        ExpectWaiting(probe.output, "set", "set");
    }
    // Teams up to the limit are the user's to choose.
    const ProbeResult large = RunProbe({"OMP_NUM_THREADS=4,4096"}, &cpus);
    EXPECT_EQ(CountOf(large.output, "openmp_probe: "), 0) << large.output;
    EXPECT_EQ(Line(large.output, "team="), "4") << large.output;
}

// A user's binding, even one that libgomp applies to the first thread as it loads, keeps a team of
// the runtime's default size over every CPU the process started with.
TEST(OpenMPDefaultsTest, AUsersBindingKeepsTheDefaultTeam)
{
    std::set<int> given;
    const CpuSet cpus = TwoCpus(given);
    std::string affinity;
    for (int cpu : given) affinity += (affinity.empty() ? "" : ",") + std::to_string(cpu);
    struct BindingCase {
        std::string setting;
        bool threadsCoverTheCpus;  // false where the binding puts every thread on the first place
    };
    const BindingCase cases[] = {
        {"OMP_PROC_BIND=close", true},   {"OMP_PROC_BIND=spread", true}, {"OMP_PROC_BIND=true", true},
        {"OMP_PROC_BIND=master", false}, {"OMP_PLACES=cores", true},     {"GOMP_CPU_AFFINITY=" + affinity, true},
    };
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.setting);
        const std::string output = RunProbe({c.setting}, &cpus).output;
        ASSERT_EQ(Line(output, "team="), std::to_string(given.size())) << output;
        std::set<int> used;
        for (size_t thread = 0; thread < given.size(); ++thread) {
            for (int cpu : CpusOf(Line(output, "thread " + std::to_string(thread) + " cpus="))) used.insert(cpu);
        }
        if (c.threadsCoverTheCpus) {
            EXPECT_EQ(used, given) << output;
        }
    }
}

// With the program's own binding every libgomp thread keeps a CPU of its own, the initial thread
// too, and that stays its CPU between the parallel regions; together they take every CPU the process
// started with. Threads started during start-up are not bound to the initial thread's CPU. libomp's
// threads are left free, each on every CPU.
TEST(OpenMPDefaultsTest, TheProgramsBindingGivesEachLibgompThreadACpuOfItsOwnAndLeavesLibompsFree)
{
    std::set<int> given;
    const CpuSet cpus = TwoCpus(given);
    const std::string output = RunProbe({}, &cpus).output;
    ASSERT_EQ(Line(output, "team="), std::to_string(given.size())) << output;
    if (!BRELVANE_BINDS_THREADS) {
        for (size_t thread = 0; thread < given.size(); ++thread)
            EXPECT_EQ(CpusOf(Line(output, "thread " + std::to_string(thread) + " cpus=")), given) << output;
        EXPECT_EQ(CpusOf(Line(output, "initial cpus after=")), given) << output;
        return;
    }
    std::set<int> used;
    for (size_t thread = 0; thread < given.size(); ++thread) {
        const std::set<int> own = CpusOf(Line(output, "thread " + std::to_string(thread) + " cpus="));
        EXPECT_EQ(own.size(), 1u) << output;
        used.insert(own.begin(), own.end());
    }
    EXPECT_EQ(used, given) << output;
    EXPECT_EQ(Line(output, "initial cpus="), Line(output, "thread 0 cpus=")) << output;
    // The threads that start-up starts, SDL's among them, run on every CPU, and the initial thread
    // goes back to its own.
    EXPECT_EQ(CpusOf(Line(output, "helper cpus=")), given) << output;
    EXPECT_EQ(Line(output, "initial cpus after="), Line(output, "thread 0 cpus=")) << output;
}

// What a tool must find: the same one process, with the program's settings, and nothing said.
static void ExpectOwnSettingsUnder(Start start)
{
    std::set<int> given;
    const CpuSet cpus = TwoCpus(given);
    ProbeOptions options;
    options.start = start;
    options.cpus = &cpus;
    const ProbeResult probe = RunProbe(options);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(CountOf(probe.output, "openmp_probe:"), 0) << probe.output;
    // valgrind's findings, and nothing else, start with ==pid==; a sanitizer's leak check, which a
    // tracer keeps from stopping the threads, says so in the same way.
    if (start == Start::underValgrind) {
        EXPECT_EQ(CountOf(probe.output, "=="), 0) << "valgrind found something:\n" << probe.output;
    }
    EXPECT_EQ(Line(probe.output, "team="), std::to_string(given.size())) << probe.output;
    ExpectWaiting(probe.output, "set", "set");
    EXPECT_EQ(Line(probe.output, "proc_bind="), std::to_string(int(programsBinding))) << probe.output;
}

#if defined(__SANITIZE_ADDRESS__)
static const bool addressSanitizer = true;
#elif defined(__has_feature)
static const bool addressSanitizer = __has_feature(address_sanitizer);
#else
static const bool addressSanitizer = false;
#endif

TEST(OpenMPDefaultsTest, TheLoaderRunByHandAndATracerRunTheProgramWithItsOwnSettings)
{
    SCOPED_TRACE("the loader");
    ExpectOwnSettingsUnder(Start::throughLoader);
    SCOPED_TRACE("a tracer");
    ExpectOwnSettingsUnder(Start::traced);
}

TEST(OpenMPDefaultsTest, ValgrindRunsTheProgramWithItsOwnSettingsToACleanExit)
{
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    if (addressSanitizer) GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
    ExpectOwnSettingsUnder(Start::underValgrind);
}

using OpenMPDefaultsFilesTest = ScratchDirTest;

// Without the viewer beside it, the executable says what it could not load and ends with status 1.
TEST_F(OpenMPDefaultsFilesTest, AMissingViewerIsReportedWithStatus1)
{
    ProbeOptions options;
    options.program = dir + "/openmp_probe";
    ASSERT_EQ(link(BRELVANE_OPENMP_PROBE, options.program.c_str()) == 0 ||
                  system(("cp '" BRELVANE_OPENMP_PROBE "' '" + options.program + "'").c_str()) == 0,
              true);
    const ProbeResult probe = RunProbe(options);
    EXPECT_EQ(probe.status, 1) << probe.output;
    EXPECT_EQ(probe.output.find("openmp_probe: cannot load openmp_probe_viewer.so: " + dir + "/openmp_probe_viewer.so"),
              0u)
        << probe.output;
    EXPECT_EQ(CountOf(probe.output, "\n"), 1) << probe.output;
}

// ---------------------------------------------------------------------------------------------
// The launcher's decision

// The decision's changes in one line, e.g. "GOMP_SPINCOUNT=10000 -OMP_NUM_THREADS" ("-": hidden),
// and its warnings, one a line.
static std::string Changes(const LaunchDecision& decision)
{
    std::string line;
    for (const EnvironmentChange& change : decision.changes)
        line += (line.empty() ? "" : " ") + (change.hidden ? "-" + change.name : change.name + "=" + change.value);
    return line;
}
static std::string Warnings(const LaunchDecision& decision)
{
    std::string lines;
    for (const std::string& warning : decision.warnings) lines += warning + "\n";
    return lines;
}

// What the launcher sets, hides and says, from the environment the user gave, the CPUs and the CPU
// it runs on: a variable of the user's keeps the program's out of its group, a harmful value is
// hidden and said, and libgomp's places start with the current CPU.
TEST(OpenMPDecisionTest, TheLauncherSetsWhatTheUserLeftOpenAndHidesWhatWouldHarmTheRuntime)
{
    const std::string waits = "GOMP_SPINCOUNT=10000 KMP_BLOCKTIME=0";
    struct DecisionCase {
        std::vector<std::string> environment;
        std::vector<int> cpus;  // empty: unknown
        int current;
        std::string changes;   // as Changes writes them, the binding left out
        std::string places;    // the binding's OMP_PLACES; empty: no binding
        std::string warnings;  // one a line
        bool anyCase = false;  // names taken in any case, as Windows takes them
    };
    const DecisionCase cases[] = {
        {{"HOME=/root"}, {0, 1, 2, 3}, 2, waits, "{2},{3},{0},{1}", ""},
        {{}, {4, 6}, 6, waits, "{6},{4}", ""},
        {{}, {0, 1, 2, 3}, -1, waits, "{0},{1},{2},{3}", ""},  // the current CPU unknown: from the first
        {{}, {5}, 5, waits, "", ""},                           // one CPU: nothing to bind
        {{}, {}, 0, waits, "", ""},                            // the CPUs unknown
        {{"OMP_WAIT_POLICY=passive"}, {0, 1}, 0, "", "{0},{1}", ""},
        {{"OMP_WAIT_POLICY="}, {0, 1}, 0, "", "{0},{1}", ""},  // set, though empty
        {{"OMP_WAIT_POLICYX=1", "XGOMP_SPINCOUNT=1"}, {0, 1}, 0, waits, "{0},{1}", ""},
        {{"KMP_LIBRARY=turnaround"}, {0, 1}, 1, "", "{1},{0}", ""},
        {{"KMP_BLOCKTIME=7"}, {0, 1}, 0, "", "{0},{1}", ""},
        {{"OMP_PROC_BIND=false"}, {0, 1}, 0, waits, "", ""},
        {{"GOMP_CPU_AFFINITY=0-1"}, {0, 1}, 0, waits, "", ""},
        {{"OMP_NUM_THREADS=2"}, {0, 1}, 0, waits, "", ""},  // a team the user sized is not bound
        {{"OMP_NUM_THREADS=4,4096"}, {0, 1}, 0, waits, "", ""},
        // A harmful spin count gives way to the program's; beside a user's waiting policy, to nothing.
        {{"GOMP_SPINCOUNT=-5"},
         {0, 1},
         0,
         waits,
         "{0},{1}",
         "ignoring GOMP_SPINCOUNT=-5: a negative spin count spins for ever\n"},
        {{"GOMP_SPINCOUNT= -1", "OMP_WAIT_POLICY=active"},
         {0, 1},
         0,
         "-GOMP_SPINCOUNT",
         "{0},{1}",
         "ignoring GOMP_SPINCOUNT= -1: a negative spin count spins for ever\n"},
        {{"OMP_NUM_THREADS=99999", "OMP_WAIT_POLICY=active"},
         {0, 1},
         0,
         "-OMP_NUM_THREADS",
         "{0},{1}",
         "ignoring OMP_NUM_THREADS=99999: more threads than the limit of 4096\n"},
        {{"OMP_NUM_THREADS=2,99999999999999999999", "GOMP_SPINCOUNT=-1"},
         {0, 1},
         0,
         "GOMP_SPINCOUNT=10000 -OMP_NUM_THREADS KMP_BLOCKTIME=0",
         "{0},{1}",
         "ignoring GOMP_SPINCOUNT=-1: a negative spin count spins for ever\n"
         "ignoring OMP_NUM_THREADS=2,99999999999999999999: more threads than the limit of 4096\n"},
        // On Windows a name in another case is the same variable, hidden or chosen as its capitals
        // would be, and said as the user spelled it; on Linux it is another variable.
        {{"omp_num_threads=99999", "OMP_WAIT_POLICY=active"},
         {0, 1},
         0,
         "-OMP_NUM_THREADS",
         "{0},{1}",
         "ignoring omp_num_threads=99999: more threads than the limit of 4096\n",
         true},
        {{"omp_num_threads=99999", "OMP_WAIT_POLICY=active"}, {0, 1}, 0, "", "{0},{1}", "", false},
        {{"Omp_Wait_Policy=passive"}, {0, 1}, 0, "", "{0},{1}", "", true},
        {{"omp_wait_policy=passive"}, {0, 1}, 0, waits, "{0},{1}", "", false},
        {{"kmp_blocktime=7", "omp_num_threads=2"}, {0, 1}, 0, "", "", "", true},
        {{"gomp_spincount=-5"},
         {0, 1},
         0,
         waits,
         "{0},{1}",
         "ignoring gomp_spincount=-5: a negative spin count spins for ever\n",
         true},
        // A team size libomp cannot read, which it takes from memory it never set, is no team size;
        // libomp's "all", blanks and an empty place in the list are.
        {{"OMP_NUM_THREADS=abc"},
         {0, 1},
         0,
         "-OMP_NUM_THREADS " + waits,
         "{0},{1}",
         "ignoring OMP_NUM_THREADS=abc: not a list of numbers of threads\n"},
        {{"OMP_NUM_THREADS="},
         {0, 1},
         0,
         "-OMP_NUM_THREADS " + waits,
         "{0},{1}",
         "ignoring OMP_NUM_THREADS=: not a list of numbers of threads\n"},
        {{"OMP_NUM_THREADS=2 3"},
         {0, 1},
         0,
         "-OMP_NUM_THREADS " + waits,
         "{0},{1}",
         "ignoring OMP_NUM_THREADS=2 3: not a list of numbers of threads\n"},
        {{"OMP_NUM_THREADS=-4"},
         {0, 1},
         0,
         "-OMP_NUM_THREADS " + waits,
         "{0},{1}",
         "ignoring OMP_NUM_THREADS=-4: not a list of numbers of threads\n"},
        {{"OMP_NUM_THREADS= 4 , 2,"}, {0, 1}, 0, waits, "", ""},
        {{"OMP_NUM_THREADS=all"}, {0, 1}, 0, waits, "", ""},
    };
    for (const DecisionCase& c : cases) {
        std::string label = "environment:";
        for (const std::string& setting : c.environment) label += " " + setting;
        SCOPED_TRACE(label + ", current CPU " + std::to_string(c.current) + (c.anyCase ? ", names in any case" : ""));
        std::vector<const char*> environment;
        for (const std::string& setting : c.environment) environment.push_back(setting.c_str());
        environment.push_back(nullptr);
        CpuSet cpus;
        for (int cpu : c.cpus) cpus.set(size_t(cpu));
        const LaunchDecision decision =
            DecideLaunch({environment.data(), c.cpus.empty() ? nullptr : &cpus, c.current, c.anyCase});
        std::string expected = c.changes;
        // Only libgomp's threads are bound.
        if (!c.places.empty() && BRELVANE_BINDS_THREADS)
            expected += (expected.empty() ? "" : " ") + std::string("OMP_PROC_BIND=close OMP_PLACES=") + c.places;
        EXPECT_EQ(Changes(decision), expected);
        EXPECT_EQ(Warnings(decision), c.warnings);
    }
}

// Where the system refuses to set a thread's CPUs, as some emulators do, nothing is bound: libgomp's
// threads are left free, and libomp, which would end the process on a refused binding, is told to
// leave affinity alone, with a binding the user asked for hidden and said.
TEST(OpenMPDecisionTest, NothingIsBoundWhereTheSystemCannotSetAThreadsCpus)
{
    const std::string waits = "GOMP_SPINCOUNT=10000 KMP_BLOCKTIME=0";
    const std::string refused = "this system does not let a thread's CPUs be chosen\n";
    const struct {
        std::vector<std::string> environment;
        std::string libgomp;  // its changes, as Changes writes them; it says nothing
        std::string libomp, libompWarnings;
    } cases[] = {
        {{}, waits, "KMP_AFFINITY=disabled " + waits, ""},
        {{"OMP_NUM_THREADS=3"}, waits, "KMP_AFFINITY=disabled " + waits, ""},
        {{"OMP_PROC_BIND=close", "OMP_PLACES=cores"},
         waits,
         "-OMP_PROC_BIND -OMP_PLACES KMP_AFFINITY=disabled " + waits,
         "ignoring OMP_PROC_BIND=close: " + refused + "ignoring OMP_PLACES=cores: " + refused},
        {{"KMP_AFFINITY=compact", "KMP_BLOCKTIME=5"},
         "",
         "KMP_AFFINITY=disabled",
         "ignoring KMP_AFFINITY=compact: " + refused},
        {{"OMP_PROC_BIND=false", "KMP_AFFINITY=none"}, waits, "KMP_AFFINITY=disabled " + waits, ""},
    };
    for (const auto& c : cases) {
        std::string label = "environment:";
        for (const std::string& setting : c.environment) label += " " + setting;
        SCOPED_TRACE(label);
        std::vector<const char*> environment;
        for (const std::string& setting : c.environment) environment.push_back(setting.c_str());
        environment.push_back(nullptr);
        CpuSet cpus;
        cpus.set(0).set(1);
        LaunchReadings readings = {environment.data(), &cpus, 0};
        readings.cpusSettable = false;
        const LaunchDecision decision = DecideLaunch(readings);
        EXPECT_EQ(Changes(decision), BRELVANE_RUNTIME_LIBOMP ? c.libomp : c.libgomp);
        EXPECT_EQ(Warnings(decision), BRELVANE_RUNTIME_LIBOMP ? c.libompWarnings : "");
    }
}

// The viewer's own decision, made after the launcher has given the user's environment back: each
// case sets the user's waiting variables in this process, and the fixture puts back the test
// program's own, whose OMP_WAIT_POLICY would otherwise be the user's choice in every case.
class OpenMPViewerDecisionTest : public testing::Test {
  protected:
    static constexpr const char* names[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "KMP_LIBRARY"};
    void SetUp() override
    {
        for (const char* name : names) saved.emplace_back(getenv(name) != nullptr, getenv(name) ? getenv(name) : "");
    }
    void TearDown() override
    {
        for (size_t i = 0; i < saved.size(); ++i)
            saved[i].first ? setenv(names[i], saved[i].second.c_str(), 1) : unsetenv(names[i]);
    }
    std::vector<std::pair<bool, std::string>> saved;
};

// The launcher and the viewer read the user's waiting variables alike: where the launcher gave the
// runtime the program's waiting, the viewer goes on deciding it before every render, and where the
// user chose, neither does. A harmful value, which the launcher hides, is no choice.
TEST_F(OpenMPViewerDecisionTest, TheViewerDecidesTheWaitingWhereverTheLauncherDid)
{
    struct ViewerCase {
        std::vector<std::string> user;  // NAME=value
        bool programDecides;
    };
    const ViewerCase cases[] = {
        {{}, true},
        {{"GOMP_SPINCOUNT=-1"}, true},
        {{"GOMP_SPINCOUNT= -5"}, true},
        {{"GOMP_SPINCOUNT=0"}, false},
        {{"GOMP_SPINCOUNT=123"}, false},
        {{"OMP_WAIT_POLICY=passive"}, false},
        {{"OMP_WAIT_POLICY="}, false},  // set, though empty
        {{"KMP_BLOCKTIME=7"}, false},
        {{"KMP_LIBRARY=turnaround"}, false},
        {{"GOMP_SPINCOUNT=-1", "KMP_BLOCKTIME=7"}, false},  // hidden beside a real choice
    };
    CpuSet cpus;
    ASSERT_TRUE(ReadProcessCpus(cpus));
    for (const ViewerCase& c : cases) {
        std::string label = "user settings:";
        for (const std::string& setting : c.user) label += " " + setting;
        SCOPED_TRACE(label);
        for (const char* name : names) unsetenv(name);
        std::vector<const char*> environment;
        for (const std::string& setting : c.user) {
            const size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
            environment.push_back(setting.c_str());
        }
        environment.push_back(nullptr);
        const std::string changes = Changes(DecideLaunch({environment.data(), &cpus, -1}));
        EXPECT_EQ(changes.find(std::string("GOMP_SPINCOUNT=") + startWaiting.spinCount) != std::string::npos,
                  c.programDecides)
            << changes;
        EXPECT_EQ(StartWaitingPolicy(&cpus), c.programDecides);
    }
}

// ---------------------------------------------------------------------------------------------
// The machine's shape

// Nothing spins under a quota below the team's CPUs. libomp's block time is 1 ms unless other
// programs keep half of the CPUs busy, and so do unbound threads' own waits; bound threads' own
// waits spin only while others keep less than three quarters of one CPU busy (half of a set of one).
TEST(OpenMPWaitingTest, TheTeamSpinsOnlyWhereTheCpusAreItsOwn)
{
    struct WaitingCase {
        int cpus;
        double quota, othersBusy;
        bool bound;
        bool teamSpins;
        int blockTimeMs;
    };
    const WaitingCase cases[] = {
        {15, 0, 0.3, true, true, 1},   {15, 0, 0.7, true, true, 1},
        {15, 0, 0.75, true, false, 1}, {15, 0, 0.75, false, true, 1},
        {15, 0, 7.4, false, true, 1},  {15, 0, 7.5, false, false, 0},
        {15, 0, 7.5, true, false, 0},  {5, 0, 1, true, false, 1},
        {2, 0, 0.5, true, true, 1},    {2, 0, 0.8, true, false, 1},
        {2, 0, 0.8, false, true, 1},   {2, 0, 1, false, false, 0},
        {1, 0, 0.4, true, true, 1},    {1, 0, 0.5, true, false, 0},
        {15, 2, 0, false, false, 0},   {5, 1, 0, true, false, 0},
        {5, 5, 0, true, true, 1},      {5, 8, 0, false, true, 1},  // a quota as large as the team
    };
    for (const WaitingCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, quota " + std::to_string(c.quota) + ", others busy " +
                     std::to_string(c.othersBusy) + (c.bound ? ", bound" : ", unbound"));
        const RenderWaiting waiting = ChooseRenderWaiting(c.cpus, c.quota, c.othersBusy, c.bound);
        EXPECT_EQ(waiting.teamSpins, c.teamSpins);
        EXPECT_EQ(waiting.blockTimeMs, c.blockTimeMs);
    }
    EXPECT_STREQ(startWaiting.spinCount, "10000");
    EXPECT_STREQ(startWaiting.blockTime, "0");  // nothing seen yet: safe on a busy machine
}

// Other programs' share of the CPUs between two readings: the viewer's own threads, its spinning
// workers among them, never make a quiet machine look busy.
TEST(OpenMPWaitingTest, OthersBusyCpusLeaveTheViewersOwnTimeOut)
{
    struct BusyCase {
        const char* label;
        CpuTimes before, after;
        double ownTicks, othersBusy;
    };
    const BusyCase cases[] = {
        {"all the time the viewer's", {100, 1000}, {140, 1040}, 40, 0},
        {"half of it another program's", {100, 1000}, {140, 1040}, 20, 2},
        {"nothing busy", {100, 1000}, {100, 1200}, 0, 0},
        {"more own time than the CPUs show, as a tick rounds", {100, 1000}, {110, 1100}, 12, 0},
        {"no tick between the readings", {100, 1000}, {100, 1000}, 0, 0},
    };
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_DOUBLE_EQ(OthersBusyCpus(4, c.before, c.after, c.ownTicks), c.othersBusy);
    }
}

// The quota of the process's own cgroup, or of any cgroup above it, in cgroup v2 or v1, read from a
// stand-in for /.
TEST_F(OpenMPDefaultsFilesTest, TheCpuQuotaIsTheSmallestOfTheCgroupAndItsParents)
{
    const std::string v2Leaf = "/sys/fs/cgroup/user.slice/viewer.scope/";
    const std::string v1Leaf = "/sys/fs/cgroup/cpu,cpuacct/docker/abc/";
    struct QuotaCase {
        const char* label;
        std::string cgroup;
        std::vector<std::pair<std::string, std::string>> files;
        double quota;  // 0: none
    };
    const QuotaCase cases[] = {
        {"v2, the cgroup's own", "0::/user.slice/viewer.scope\n", {{v2Leaf + "cpu.max", "150000 100000\n"}}, 1.5},
        {"v2, a parent's",
         "0::/user.slice/viewer.scope\n",
         {{v2Leaf + "cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n"}},
         0.5},
        {"v2, none", "0::/user.slice/viewer.scope\n", {{v2Leaf + "cpu.max", "max 100000\n"}}, 0},
        {"v1",
         "5:memory:/other\n4:cpu,cpuacct:/docker/abc\n0::/\n",
         {{v1Leaf + "cpu.cfs_quota_us", "200000\n"}, {v1Leaf + "cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1, none",
         "4:cpu,cpuacct:/docker/abc\n",
         {{v1Leaf + "cpu.cfs_quota_us", "-1\n"}, {v1Leaf + "cpu.cfs_period_us", "100000\n"}},
         0},
        // A container's own cgroup is mounted where the host's root would be, and its path is not there.
        {"v1 in a container",
         "4:cpu:/docker/abc\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1's cpu controller only", "4:cpuacct:/x\n", {{"/sys/fs/cgroup/cpu/cpu.max", "100000 100000\n"}}, 0},
        {"no cgroups", "", {}, 0},
    };
    int index = 0;
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string root = dir + "/case" + std::to_string(index++);
        std::vector<std::pair<std::string, std::string>> files = c.files;
        files.push_back({"/proc/self/cgroup", c.cgroup});
        for (const auto& file : files) {
            const std::string path = root + file.first;
            for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
                mkdir(path.substr(0, at).c_str(), 0755);
            std::ofstream(path) << file.second;
        }
        EXPECT_DOUBLE_EQ(ReadCpuQuota(root.c_str()), c.quota);
    }
}

// The time of the CPUs of a set, from a stand-in /proc/stat: the summary line and the CPUs outside
// the set are left out, and a line with fewer fields than today's kernels give counts the rest as 0.
TEST_F(OpenMPDefaultsFilesTest, TheCpusTimeIsReadForTheSetAlone)
{
    CpuSet set;
    set.set(0).set(2);
    struct StatCase {
        const char* label;
        const char* stat;
        double busy, all;
    };
    const StatCase cases[] = {
        {"today's fields",
         "cpu  9 9 9 9 9 9 9 9 9 9\ncpu0 1 2 3 100 4 5 6 7 0 0\ncpu1 50 0 0 50 0 0 0 0 0 0\n"
         "cpu2 10 0 0 90 0 0 0 0 0 0\nintr 12345 0 1\n",
         1 + 2 + 3 + 5 + 6 + 7 + 10, 128 + 100},
        {"an older kernel's four fields", "cpu 1 1 1 1\ncpu0 5 0 5 90\ncpu2 1 1 1 1\n", 10 + 3, 100 + 4},
        {"no line for the set's CPUs", "cpu 1 1 1 1\ncpu1 5 0 5 90\n", 0, 0},
        {"no file", nullptr, 0, 0},
    };
    int index = 0;
    for (const StatCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string root = dir + "/stat" + std::to_string(index++);
        mkdir(root.c_str(), 0755);
        mkdir((root + "/proc").c_str(), 0755);
        if (c.stat) std::ofstream(root + "/proc/stat") << c.stat;
        const CpuTimes times = ReadCpuTimes(root.c_str(), set);
        EXPECT_DOUBLE_EQ(times.busy, c.busy);
        EXPECT_DOUBLE_EQ(times.all, c.all);
    }
}
