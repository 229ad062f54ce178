// The platform's calls on Linux (platform/platform.h): glibc, /proc and /sys, dlopen and the futex.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

static_assert(maxCpus == CPU_SETSIZE, "a CpuSet holds what a cpu_set_t holds");
// The kernel's futex takes 4 bytes that are only ever changed atomically.
static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free,
              "the futex needs a plain 4-byte word");

// How long a write to the log waits for the lock that another viewer of the same file holds: a
// viewer stopped while it held the lock (a debugger, a suspended job) must not stop this one,
// which then writes without it.
static const int lockTries = 1000;
static const useconds_t lockRetryUs = 1000;

// ---------------------------------------------------------------------------------------------
// Globals

const char loadableSuffix[] = ".so";

// ---------------------------------------------------------------------------------------------
// Internal functions

static CpuSet FromSystem(const cpu_set_t& system)
{
    CpuSet cpus;
    for (int cpu = 0; cpu < maxCpus; ++cpu)
        if (CPU_ISSET(cpu, &system)) cpus.set(size_t(cpu));
    return cpus;
}

static cpu_set_t ToSystem(const CpuSet& cpus)
{
    cpu_set_t system;
    CPU_ZERO(&system);
    for (int cpu = 0; cpu < maxCpus; ++cpu)
        if (cpus.test(size_t(cpu))) CPU_SET(cpu, &system);
    return system;
}

// Keeps whatever the program and its libraries write on stdout and stderr out of the log, and
// returns the log's descriptor. A log that took a standard stream's number (the stream was closed
// at start) moves above them; a stream that is the log file itself (2>>Brelvane.log) is pointed at
// /dev/null: what it says would land between the reports.
static int KeepStreamsOutOf(int log)
{
    if (log <= STDERR_FILENO) {
        const int moved = fcntl(log, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return log;
        ReopenStandardStream(log);
        log = moved;
    }
    struct stat logFile;
    if (fstat(log, &logFile) != 0) return log;
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat streamFile;
        if (fstat(stream, &streamFile) == 0 && streamFile.st_dev == logFile.st_dev &&
            streamFile.st_ino == logFile.st_ino)
            ReopenStandardStream(stream);
    }
    return log;
}

// Takes the log's lock, waiting a little while another viewer of the same file holds it; false
// when it is not taken.
static bool LockLog(int log)
{
    for (int tries = 0; tries < lockTries; ++tries) {
        if (flock(log, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;  // a file that takes no locks
        usleep(lockRetryUs);
    }
    return false;
}

// Takes the part of a group that a failed write left at the log's end off again, but only while
// nothing follows it: lines after it would be another program's.
static void TakeOffPartialGroup(int log, size_t written)
{
    const off_t end = lseek(log, 0, SEEK_CUR);  // after an appending write: the end of what it wrote
    struct stat file;
    if (end < off_t(written) || fstat(log, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size != end) return;
    [[maybe_unused]] const int cut = ftruncate(log, end - off_t(written));
}

// ---------------------------------------------------------------------------------------------
// Module functions: the CPUs

bool ReadProcessCpus(CpuSet& cpus)
{
    cpu_set_t system;
    if (sched_getaffinity(0, sizeof system, &system) != 0) return false;
    cpus = FromSystem(system);
    return true;
}

int CurrentCpu()
{
    return sched_getcpu();
}

bool MoveThread(const CpuSet& cpus, CpuSet& before)
{
    cpu_set_t had;
    const cpu_set_t wanted = ToSystem(cpus);
    if (pthread_getaffinity_np(pthread_self(), sizeof had, &had) != 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof wanted, &wanted) != 0)
        return false;
    before = FromSystem(had);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Module functions: the CPUs' time, from the cgroups' files and /proc

double ReadCpuQuota(const char* root)
{
    double smallest = 0;
    std::ifstream memberships(std::string(root) + "/proc/self/cgroup");
    for (std::string line; std::getline(memberships, line);) {
        // "0::/path" for cgroup v2, "4:cpu,cpuacct:/path" for v1's cpu controller
        const size_t colon = line.find(':'), second = line.find(':', colon + 1);
        const std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
        const bool v2 = line.compare(0, 3, "0::") == 0;
        if (second == std::string::npos || (!v2 && controllers.find(",cpu,") == std::string::npos)) continue;
        // Where the cgroup's folder is not at its own path, as in a container, a folder above it is.
        for (const char* mount :
             v2 ? std::vector<const char*>{"", "/unified"} : std::vector<const char*>{"/cpu", "/cpu,cpuacct"}) {
            for (std::string path = line.substr(second + 1);; path.erase(path.rfind('/'))) {
                const std::string folder = std::string(root) + "/sys/fs/cgroup" + mount + path + "/";
                std::string quota;
                double period = 0;
                if (!(std::ifstream(folder + "cpu.max") >> quota >> period)) {
                    std::ifstream(folder + "cpu.cfs_quota_us") >> quota;
                    std::ifstream(folder + "cpu.cfs_period_us") >> period;
                }
                const double cpus = period > 0 && atof(quota.c_str()) > 0 ? atof(quota.c_str()) / period : 0;
                if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
                if (path.find('/') == std::string::npos || path == "/") break;
            }
        }
    }
    return smallest;
}

CpuTimes ReadCpuTimes(const char* root, const CpuSet& cpus)
{
    CpuTimes times;
    std::ifstream stat(std::string(root) + "/proc/stat");
    for (std::string name, rest; stat >> name && name.compare(0, 3, "cpu") == 0;) {
        std::getline(stat, rest);
        const int cpu = atoi(name.c_str() + 3);
        if (name == "cpu" || cpu < 0 || cpu >= maxCpus || !cpus.test(size_t(cpu))) continue;
        // An older kernel gives fewer fields than today's: the missing ones count as nothing.
        std::istringstream fields(rest);
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        times.busy += user + nice + system + irq + softirq + steal;
        times.all += user + nice + system + idle + iowait + irq + softirq + steal;
    }
    return times;
}

double OwnCpuTicks()
{
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
    return (double(used.tv_sec) + used.tv_nsec / 1e9) * double(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------
// Module functions: the environment

const bool variableNamesIgnoreCase = false;

const char* const* Environment()
{
    return environ;
}

bool FindVariable(const char* name, std::string& spelled, std::string& value)
{
    const char* found = getenv(name);
    if (!found) return false;
    spelled = name;
    value = found;
    return true;
}

void SetEnvironment(const char* name, const char* value)
{
    value ? setenv(name, value, 1) : unsetenv(name);
}

// ---------------------------------------------------------------------------------------------
// Module functions: the standard streams and the user

const char* ProgramName()
{
    return program_invocation_short_name;
}

void ReopenStandardStream(int stream)
{
    // Where there is no /dev (a bare root), the root directory, which takes no write either.
    int placeholder = open("/dev/null", (stream == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (placeholder < 0) placeholder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (placeholder < 0) return;
    if (placeholder == stream) {
        // The stream was closed and the open took its number; a standard stream is passed on to
        // the programs this one starts.
        fcntl(stream, F_SETFD, 0);
        return;
    }
    dup2(placeholder, stream);
    close(placeholder);
}

void ProtectStandardStreams()
{
    // A launcher or a service may leave a stream closed; the log, the X connection or a library
    // would otherwise take its number, and a warning or a library's message meant for stderr would
    // go into it. A stderr that is a pipe nobody reads any more must not end the program either:
    // SIGPIPE is ignored, and a write there only fails.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) ReopenStandardStream(stream);
    signal(SIGPIPE, SIG_IGN);
}

void SayOnStderr(const char* text, size_t size)
{
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, size);
}

void SayFatal(const char* line)
{
    SayOnStderr(line, strlen(line));
}

// ---------------------------------------------------------------------------------------------
// Module functions: loading the viewer

std::string ExecutableFolder(const char* argv0)
{
    // Run by hand as "ld.so brelvane", the executable is the loader and argv[0] the program.
    char self[PATH_MAX];
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!realpath(getauxval(AT_BASE) ? "/proc/self/exe" : argv0, self) && !(started && realpath(started, self)))
        return "";
    const std::string path = self;
    return path.substr(0, path.rfind('/') + 1);
}

bool FileReadable(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

LoadedModule LoadModule(const std::string& path)
{
    LoadedModule module;
    module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.handle) module.error = dlerror();
    return module;
}

void* ModuleEntry(const LoadedModule& module, const char* name)
{
    return module.handle ? dlsym(module.handle, name) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Module functions: the log's file

int OpenAppendFile(const char* path, AppendFile& file)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    file.handle = KeepStreamsOutOf(fd);
    return 0;
}

int AppendWhole(AppendFile& file, const char* data, size_t size)
{
    // Other viewers of the same file take the lock too: none appends between the parts of a short
    // write, and none while a failed group is being taken off again.
    const int fd = int(file.handle);
    const bool locked = LockLog(fd);
    size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            error = n < 0 ? errno : ENOSPC;  // nothing written, and no reason given: the disk took nothing
            break;
        }
    }
    if (error && done > 0) TakeOffPartialGroup(fd, done);
    if (locked) flock(fd, LOCK_UN);
    return error;
}

void CloseAppendFile(AppendFile& file)
{
    if (file.handle >= 0) close(int(file.handle));
    file.handle = -1;
}

std::string ErrorText(int error)
{
    return strerror(error);
}

// ---------------------------------------------------------------------------------------------
// Module functions: the team's wait

void WaitWhileEquals(std::atomic<int>& word, int value)
{
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeWaiters(std::atomic<int>& word)
{
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Module functions: the running program

void MarkProgramRunning() {}
