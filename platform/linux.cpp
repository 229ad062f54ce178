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

#include "platform/system.h"

// ---------------------------------------------------------------------------------------------
// Defines

static_assert(maxCpus == CPU_SETSIZE, "a CpuSet holds what a cpu_set_t holds");
// The kernel's futex takes 4 bytes that are only ever changed atomically.
static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free,
              "the futex needs a plain 4-byte word");

// How often a write to the log looks again for the lock that another viewer of the same file holds.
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

void SayWarning(const char* line, const std::string&)
{
    SayOnStderr(line, strlen(line));
}

void SplitFullPath(const char* path, std::string& folder, std::string& name)
{
    char working[PATH_MAX];
    std::string full = path;
    if (*path != '/' && getcwd(working, sizeof working)) full = std::string(working) + "/" + path;
    const size_t separator = full.rfind('/');
    folder = separator == std::string::npos ? "." : full.substr(0, std::max<size_t>(separator, 1));
    name = full.substr(separator == std::string::npos ? 0 : separator + 1);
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

int OpenSystemAppendFile(const char* path, AppendFile& file)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    // A log that took a standard stream's number (the stream was closed at start) moves above them,
    // and the stream is given the null device in its place.
    if (fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved >= 0) {
            ReopenStandardStream(fd);
            fd = moved;
        }
    }
    file.handle = fd;
    return 0;
}

bool SameFileAsStream(const AppendFile& file, int stream)
{
    struct stat logFile, streamFile;
    return fstat(int(file.handle), &logFile) == 0 && fstat(stream, &streamFile) == 0 &&
           streamFile.st_dev == logFile.st_dev && streamFile.st_ino == logFile.st_ino;
}

intptr_t LockFile(const AppendFile& file, int waitMs)
{
    // The file's flock, which the other viewers of the same file take as well.
    const int fd = int(file.handle);
    for (int tries = 0; tries < waitMs * 1000 / int(lockRetryUs); ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;  // a file that takes no locks
        usleep(lockRetryUs);
    }
    return -1;
}

void UnlockFile(const AppendFile&, intptr_t lock)
{
    flock(int(lock), LOCK_UN);
}

int AppendOnce(AppendFile& file, const char* data, size_t size, size_t& written)
{
    for (;;) {
        const ssize_t n = write(int(file.handle), data, size);
        if (n > 0) {
            written = size_t(n);
            return 0;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : ENOSPC;  // nothing written, and no reason given: the disk took nothing
    }
}

bool AppendedEnd(const AppendFile& file, int64_t& end, int64_t& length)
{
    const int fd = int(file.handle);
    end = lseek(fd, 0, SEEK_CUR);  // after an appending write: the end of what it wrote
    struct stat stats;
    if (end < 0 || fstat(fd, &stats) != 0 || !S_ISREG(stats.st_mode)) return false;
    length = stats.st_size;
    return true;
}

void CutFile(AppendFile& file, int64_t length)
{
    [[maybe_unused]] const int cut = ftruncate(int(file.handle), off_t(length));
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
// Module functions: the window's frame on every monitor's scale

// X11 has no DPI of its own for a window: its client area is the size it was opened with, on any
// monitor, and the window manager's frame lies outside it.
void KeepClientAreaOnEveryScale(void*, int, int) {}

// ---------------------------------------------------------------------------------------------
// Module functions: the running program

void MarkProgramRunning() {}
