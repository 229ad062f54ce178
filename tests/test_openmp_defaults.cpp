// The program's waiting and binding settings for the OpenMP runtime: in force when the user gave
// none, never in the way of the user's own, and brought in by one restart that keeps the process's
// name and CPUs, or by none where a tool would be lost. Each case starts a small program, linked
// with the same start-up code as the viewer, that reports what the runtime took.
#include <fcntl.h>
#include <link.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

// How the probe is started.
enum class Start {
    directly,       // execve of its path, as a shell does
    throughLoader,  // "ld-linux-x86-64.so.2 probe", the dynamic loader run by hand
    traced,         // under a tracer, as under gdb
};

struct ProbeOptions {
    std::vector<std::string> extra;  // NAME=value added to the environment
    Start start = Start::directly;
    const cpu_set_t* cpus = nullptr;  // the CPUs the probe starts with; the test's own when null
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

// Follows a traced child to its end, passing on every signal but the tracer's own stops.
static void Trace(pid_t pid)
{
    for (int status; waitpid(pid, &status, 0) == pid && WIFSTOPPED(status);) {
        const int signal = WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(signal == SIGTRAP ? 0 : signal)));
    }
}

// The probe's output, stderr and stdout together, when started with the caller's environment less
// every OpenMP variable and the program's own, plus the options' extra settings.
static std::string RunProbe(const ProbeOptions& options)
{
    std::vector<std::string> environment = EnvironmentWithout(
        {"OMP_", "GOMP_", "KMP_", "BRELVANE_OPENMP_DEFAULTS=", "BRELVANE_TEST_SYSTEM_ROOT=", "LD_PRELOAD="});
    environment.insert(environment.end(), options.extra.begin(), options.extra.end());
    std::vector<char*> envp = EnvironmentPointers(environment);
    std::string loader = Loader(), probe = BRELVANE_OPENMP_PROBE;
    std::vector<char*> argv;
    if (options.start == Start::throughLoader) argv.push_back(&loader[0]);
    argv.push_back(&probe[0]);
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        if (options.cpus && sched_setaffinity(0, sizeof *options.cpus, options.cpus) != 0) _exit(126);
        if (options.start == Start::traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    if (options.start == Start::traced) {
        Trace(pid);  // the probe's output is far less than the pipe holds
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

static std::string RunProbe(const std::vector<std::string>& extra)
{
    ProbeOptions options;
    options.extra = extra;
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
    const size_t at = output.find("\n" + key);
    if (at == std::string::npos) return "absent";
    const size_t begin = at + 1 + key.size();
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
static cpu_set_t TwoCpus(std::set<int>& chosen)
{
    cpu_set_t mine, two;
    CPU_ZERO(&two);
    sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0; cpu < CPU_SETSIZE && chosen.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &two);
            chosen.insert(cpu);
        }
    return two;
}

// Each test in a folder of its own, which may stand in for / where the program reads /proc and /sys.
class OpenMPDefaultsFilesTest : public ScratchDirTest {
  protected:
    // Writes a file of the stand-in system tree, making its folders.
    void Write(const std::string& path, const std::string& text)
    {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir((dir + path.substr(0, at)).c_str(), 0755);
        std::ofstream(dir + path) << text;
    }
    // An empty stand-in for /: no /proc, no cgroups.
    std::string RootSetting() const
    {
        return "BRELVANE_TEST_SYSTEM_ROOT=" + dir;
    }
    // A stand-in for / with the real /proc but no cgroup file system: no CPU quota of the
    // machine's own can change what the program chooses.
    std::string WithoutQuotaSetting()
    {
        mkdir((dir + "/unlimited").c_str(), 0755);
        EXPECT_EQ(symlink("/proc", (dir + "/unlimited/proc").c_str()), 0);
        return "BRELVANE_TEST_SYSTEM_ROOT=" + dir + "/unlimited";
    }
};

// ---------------------------------------------------------------------------------------------
// The settings

struct DefaultsCase {
    std::vector<std::string> userSettings;
    const char* spinCount;  // what libgomp takes for GOMP_SPINCOUNT
    const char* blockTime;  // what libomp takes for KMP_BLOCKTIME
    omp_proc_bind_t binding;
};

TEST_F(OpenMPDefaultsFilesTest, ShortWaitingAndBindingUnlessTheUserChoseOtherwise)
{
    const std::string withoutQuota = WithoutQuotaSetting();
    const DefaultsCase cases[] = {
        {{}, "10000", "0", omp_proc_bind_close},
        // A user's waiting policy stands, though the program's spin count would outrank it.
        {{"OMP_WAIT_POLICY=active"}, "30000000000", "2147483647", omp_proc_bind_close},
        {{"GOMP_SPINCOUNT=123"}, "123", "200", omp_proc_bind_close},
        {{"KMP_BLOCKTIME=7"}, "300000", "7", omp_proc_bind_close},
        {{"OMP_PROC_BIND=false"}, "10000", "0", omp_proc_bind_false},
        {{"OMP_PROC_BIND=spread", "OMP_WAIT_POLICY=passive"}, "0", "0", omp_proc_bind_spread},
        // A team the user sized is not bound to the first cores.
        {{"OMP_NUM_THREADS=2"}, "10000", "0", omp_proc_bind_false},
        // The developer's switch: the runtime's own defaults.
        {{"BRELVANE_OPENMP_DEFAULTS=off"}, "300000", "200", omp_proc_bind_false},
    };
    for (const DefaultsCase& c : cases) {
        std::string label = "user settings:";
        for (const std::string& setting : c.userSettings) label += " " + setting;
        SCOPED_TRACE(label);
        std::vector<std::string> extra = c.userSettings;
        extra.push_back(withoutQuota);
        const std::string output = RunProbe(extra);
        EXPECT_NE(output.find("proc_bind=" + std::to_string(int(c.binding)) + "\n"), std::string::npos) << output;
        const std::string spinCount = Reported(output, "GOMP_SPINCOUNT");
        const std::string blockTime = Reported(output, "KMP_BLOCKTIME");
        ASSERT_FALSE(spinCount.empty() && blockTime.empty()) << "the runtime reports neither way of waiting:\n"
                                                             << output;
        if (!spinCount.empty()) {
            EXPECT_EQ(spinCount, c.spinCount);
        }
        if (!blockTime.empty()) {
            EXPECT_EQ(blockTime, c.blockTime);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The restart

struct RestartCase {
    std::vector<std::string> userSettings;
    int starts;  // times main began: 2 with a restart
};

TEST(OpenMPDefaultsTest, OneRestartOnlyWhenSomethingIsAddedAndTheProcessKeepsItsName)
{
    const RestartCase cases[] = {
        {{}, 2},
        {{"OMP_WAIT_POLICY=passive"}, 2},  // the binding is still added
        {{"OMP_WAIT_POLICY=passive", "OMP_PROC_BIND=false"}, 1},
        // Whatever the program would add, the marker of a restart done, or a developer's switch, ends it.
        {{"BRELVANE_OPENMP_DEFAULTS=applied"}, 1},
        {{"BRELVANE_OPENMP_DEFAULTS=off"}, 1},
    };
    for (const RestartCase& c : cases) {
        std::string label = "user settings:";
        for (const std::string& setting : c.userSettings) label += " " + setting;
        SCOPED_TRACE(label);
        const std::string output = RunProbe(c.userSettings);
        EXPECT_EQ(CountOf(output, "start\n"), c.starts) << output;
        // The kernel names a process after the path it started from; ps, pgrep and top show that name.
        EXPECT_EQ(Line(output, "name="), "openmp_probe") << output;
        EXPECT_EQ(CountOf(output, "brelvane:"), 0) << output;
    }
}

// libgomp pins the first thread when it loads, before the restart, if the user asked for binding;
// the restarted runtime must still see every CPU the process started with, and make its team of them.
TEST(OpenMPDefaultsTest, AUsersBindingKeepsTheDefaultTeam)
{
    std::set<int> given;
    const cpu_set_t cpus = TwoCpus(given);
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
        ProbeOptions options;
        options.extra = {c.setting};
        options.cpus = &cpus;
        const std::string output = RunProbe(options);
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

// With the program's own binding every thread keeps a CPU of its own, the initial thread too, and
// that stays its CPU between the parallel regions; together they take every CPU the process started
// with. Threads started during start-up are not bound to the initial thread's CPU.
TEST(OpenMPDefaultsTest, TheProgramsBindingGivesEachThreadACpuOfItsOwn)
{
    std::set<int> given;
    const cpu_set_t cpus = TwoCpus(given);
    ProbeOptions options;
    options.cpus = &cpus;
    const std::string output = RunProbe(options);
    ASSERT_EQ(Line(output, "team="), std::to_string(given.size())) << output;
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

// Under valgrind, a debugger or the loader run by hand, a restart would lose the tool or start it
// over: the program stays as it is, with the runtime's own defaults, and says so once.
TEST_F(OpenMPDefaultsFilesTest, NoRestartUnderToolsThatARestartWouldLose)
{
    // valgrind's mark on its programs is its preloaded core; any library stands in for it here.
    std::string library;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            if (strstr(info->dlpi_name, "/libc.so")) *static_cast<std::string*>(found) = info->dlpi_name;
            return 0;
        },
        &library);
    ASSERT_FALSE(library.empty());
    const std::string preload = dir + "/vgpreload_core-amd64-linux.so";
    ASSERT_EQ(symlink(library.c_str(), preload.c_str()), 0);

    struct ToolCase {
        const char* tool;
        Start start;
        std::vector<std::string> extra;
        const char* reason;
    };
    const ToolCase cases[] = {
        // A sanitizer build's runtime would otherwise insist on being the first library loaded.
        {"valgrind",
         Start::directly,
         {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=verify_asan_link_order=0"},
         "under valgrind"},
        {"the loader", Start::throughLoader, {}, "through the dynamic loader"},
        {"a tracer", Start::traced, {}, "under a debugger or tracer"},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.tool);
        ProbeOptions options;
        options.extra = c.extra;
        options.start = c.start;
        const std::string output = RunProbe(options);
        EXPECT_EQ(CountOf(output, "start\n"), 1) << output;
        EXPECT_EQ(CountOf(output, "brelvane:"), 1) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_EQ(Line(output, "env BRELVANE_OPENMP_DEFAULTS="), "absent") << output;
        const std::string spinCount = Reported(output, "GOMP_SPINCOUNT");
        if (!spinCount.empty()) {
            EXPECT_EQ(spinCount, "300000");
        }
    }
}

// Without /proc the program finds itself by the path it was started from.
TEST_F(OpenMPDefaultsFilesTest, RestartsWithoutProc)
{
    const std::string output = RunProbe({RootSetting()});
    EXPECT_EQ(CountOf(output, "start\n"), 2) << output;
    EXPECT_EQ(Line(output, "name="), "openmp_probe") << output;
    EXPECT_EQ(CountOf(output, "brelvane:"), 0) << output;
    EXPECT_EQ(Line(output, "env GOMP_SPINCOUNT="), "10000") << output;
}

// The quota of the process's own cgroup, or of any cgroup above it, in cgroup v2 or v1, read from a
// stand-in tree: below the team's size, the workers sleep as soon as they wait.
TEST_F(OpenMPDefaultsFilesTest, WorkersSleepAtOnceUnderACpuQuotaSmallerThanTheTeam)
{
    const std::string v2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1Mount =
        "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
    const std::string v1MemoryMount = "34 25 0:30 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
    const std::string containerMount = "40 35 0:29 /docker/abc /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu\n";
    const std::string v2Cgroup = "0::/user.slice/viewer.scope\n";
    const std::string v1Cgroup = "5:memory:/other\n4:cpu,cpuacct:/docker/abc\n0::/\n";
    const std::string v2Leaf = "/sys/fs/cgroup/user.slice/viewer.scope/";
    const std::string v1Leaf = "/sys/fs/cgroup/cpu,cpuacct/docker/abc/";
    struct QuotaCase {
        const char* label;
        std::string mountinfo, cgroup;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> userSettings;
        const char* spinCount;  // what the program sets; "absent" for nothing
    };
    // Half a CPU is less than any team; a million CPUs more.
    const QuotaCase cases[] = {
        {"v2, the cgroup's own", v2Mount, v2Cgroup, {{v2Leaf + "cpu.max", "50000 100000\n"}}, {}, "0"},
        {"v2, a parent's",
         v2Mount,
         v2Cgroup,
         {{v2Leaf + "cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n"}},
         {},
         "0"},
        {"v2, none", v2Mount, v2Cgroup, {{v2Leaf + "cpu.max", "max 100000\n"}}, {}, "10000"},
        {"v2, above the team", v2Mount, v2Cgroup, {{v2Leaf + "cpu.max", "100000000000 100000\n"}}, {}, "10000"},
        {"v1",
         v1MemoryMount + v1Mount,
         v1Cgroup,
         {{v1Leaf + "cpu.cfs_quota_us", "50000\n"}, {v1Leaf + "cpu.cfs_period_us", "100000\n"}},
         {},
         "0"},
        {"v1, none",
         v1Mount,
         v1Cgroup,
         {{v1Leaf + "cpu.cfs_quota_us", "-1\n"}, {v1Leaf + "cpu.cfs_period_us", "100000\n"}},
         {},
         "10000"},
        {"v1 in a container, its own cgroup at the mount point",
         containerMount,
         "4:cpu:/docker/abc\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         {},
         "0"},
        {"v1 and v2 side by side, the quota in v1",
         v2Mount + v1Mount,
         v1Cgroup,
         {{v1Leaf + "cpu.cfs_quota_us", "50000\n"}, {v1Leaf + "cpu.cfs_period_us", "100000\n"}},
         {},
         "0"},
        {"no cgroups", "", "", {}, {}, "10000"},
        {"the user's own waiting",
         v2Mount,
         v2Cgroup,
         {{v2Leaf + "cpu.max", "50000 100000\n"}},
         {"OMP_WAIT_POLICY=active"},
         "absent"},
    };
    int index = 0;
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string root = "/case" + std::to_string(index++);
        Write(root + "/proc/self/mountinfo", c.mountinfo);
        Write(root + "/proc/self/cgroup", c.cgroup);
        for (const auto& file : c.files) Write(root + file.first, file.second);
        std::vector<std::string> extra = c.userSettings;
        extra.push_back("BRELVANE_TEST_SYSTEM_ROOT=" + dir + root);
        const std::string output = RunProbe(extra);
        EXPECT_EQ(Line(output, "env GOMP_SPINCOUNT="), c.spinCount) << output;
    }
}
