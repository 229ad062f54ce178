// The viewer under test and its X server, each a child process. Between fork and exec a child of a
// threaded program may only make async-signal-safe calls: everything a child needs, its paths, its
// argument and environment arrays, its files, is made before the fork, and every file the parent opens
// is closed on exec, so that the viewer inherits only the three streams it is given.
#include "viewer_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "command.h"

// How a child ends when a step before exec fails: each its own status, so that a test's message can
// say which step it was.
enum ChildFailure {
    childStdout = 120,  // its stdout could not be put in place
    childStderr,        // nor its stderr
    childReadyFd,       // the X server's descriptor for its display number could not be kept open
    childFileLimit,     // setrlimit refused the file size limit
    childChdir,         // its working directory could not be entered
    childExec = 127,    // execve failed
};

static const char* ChildFailureText(int status)
{
    switch (status) {
    case childStdout: return "its stdout could not be put in place (dup2)";
    case childStderr: return "its stderr could not be put in place (dup2)";
    case childReadyFd: return "the display number's descriptor could not be kept open";
    case childFileLimit: return "setrlimit refused the file size limit";
    case childChdir: return "its working directory could not be entered";
    case childExec: return "the program could not be started (execve)";
    default: return nullptr;
    }
}

std::string ProgramPath(const std::string& name)
{
    // The children change directory before exec, so a folder relative to this one, an empty entry
    // among them, is made absolute here, as the shell would resolve it now.
    char here[4096];
    const std::string cwd = getcwd(here, sizeof here) ? here : "";
    const char* path = getenv("PATH");
    const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t begin = 0; begin <= folders.size();) {
        const size_t end = std::min(folders.find(':', begin), folders.size());
        std::string folder = folders.substr(begin, end - begin);
        begin = end + 1;
        if (folder.empty() || folder == ".")
            folder = cwd;
        else if (folder[0] != '/')
            folder = cwd.empty() ? "" : cwd + "/" + folder;
        if (folder.empty()) continue;  // relative to a directory that has no name to give
        const std::string candidate = folder + "/" + name;
        struct stat file;
        if (stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// In a child, before exec: makes `fd` the descriptor `target`, open across exec. dup2 onto itself
// would leave the close-on-exec flag in place.
static bool PutAt(int fd, int target)
{
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// One more than the highest descriptor the process may hold, found before a fork: the child may not
// call what could allocate.
static int DescriptorEnd()
{
    rlimit open;
    const rlim_t kernelDefault = 1 << 20;  // fs.nr_open as Linux starts
    if (getrlimit(RLIMIT_NOFILE, &open) != 0 || open.rlim_cur == RLIM_INFINITY || open.rlim_cur > kernelDefault)
        return int(kernelDefault);
    return int(open.rlim_cur);
}

// In a child, before exec: closes every descriptor from `first` to `end`, those that other code of the
// test program opened without close-on-exec included. Where the kernel has no close_range (before
// Linux 5.9, or under a filter that refuses it) or the headers do not name it, each is closed in turn.
static void CloseFrom(int first, int end)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0) return;
#endif
    for (int fd = first; fd < end; ++fd) close(fd);
}

static int OpenForChild(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

ViewerProcess::ViewerProcess(std::string homeDir, std::string workDirectory)
    : home(std::move(homeDir)), work(std::move(workDirectory))
{
    for (const std::string* folder : {&home, &work})
        if (mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "cannot make " << *folder;
}

ViewerProcess::~ViewerProcess()
{
    if (viewerPid > 0) {
        kill(viewerPid, SIGKILL);
        waitpid(viewerPid, nullptr, 0);
    }
    if (serverPid > 0) {
        kill(serverPid, SIGTERM);
        waitpid(serverPid, nullptr, 0);
    }
    if (madeReadOnly) chmod(work.c_str(), 0755);
}

void ViewerProcess::Start(const ViewerLaunch& launch)
{
    ASSERT_LE(viewerPid, 0) << "this viewer runs already";
    if (launch.withDisplay) {
        StartXServer();
        ASSERT_FALSE(displayName.empty());
    }
    // Root writes into any directory whatever its mode, so for root the directory is bind-mounted
    // read-only in a mount namespace of the viewer's own.
    if (launch.readOnlyDir && geteuid() != 0) {
        ASSERT_EQ(chmod(work.c_str(), 0555), 0);
        madeReadOnly = true;
    }
    Launch(launch);
}

bool ViewerProcess::CanMakeReadOnlyDir()
{
    return geteuid() != 0 || (HaveTool("mount") && system("unshare -m true >/dev/null 2>&1") == 0);
}

bool ViewerProcess::CanMountSmallDisk() const
{
    const std::string trial = std::string(geteuid() == 0 ? "unshare -m" : "unshare -r -m") +
                              " mount -t tmpfs -o size=4k tmpfs '" + work + "' >/dev/null 2>&1";
    return HaveTool("mount") && system(trial.c_str()) == 0;
}

// An X server of the viewer's own, on a display number the server picks as free: ctest runs many of
// these tests at once. It is the scripts' server, xvfb_exec in viewer-session.sh, with their options;
// the shell becomes the server, so serverPid is the server's own.
void ViewerProcess::StartXServer()
{
    const std::string bash = ProgramPath("bash");
    ASSERT_FALSE(bash.empty()) << "no bash on PATH";
    const int readyFd = 3;  // where the server finds the pipe it writes its display number into
    std::vector<std::string> arguments = {"bash", "-c", ". \"$0\" && xvfb_exec \"$1\"", viewerSession,
                                          std::to_string(readyFd)};
    std::vector<char*> argv = EnvironmentPointers(arguments);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const int log = OpenForChild(home + "/xvfb.log");
    ASSERT_GE(log, 0) << "cannot write " << home << "/xvfb.log";
    const int descriptorEnd = DescriptorEnd();
    serverPid = fork();
    if (serverPid == 0) {
        if (!PutAt(log, 1)) _exit(childStdout);
        if (!PutAt(log, 2)) _exit(childStderr);
        if (!PutAt(ready[1], readyFd)) _exit(childReadyFd);
        CloseFrom(readyFd + 1, descriptorEnd);
        execve(bash.c_str(), argv.data(), environ);
        _exit(childExec);
    }
    close(log);
    close(ready[1]);
    ASSERT_GT(serverPid, 0) << "fork failed";
    // The server writes its display number once it accepts connections.
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) {
        int status = 0;
        const bool ended = waitpid(serverPid, &status, WNOHANG) == serverPid;
        const char* failure = ended && WIFEXITED(status) ? ChildFailureText(WEXITSTATUS(status)) : nullptr;
        if (ended) serverPid = -1;
        FAIL() << "Xvfb did not start" << (failure ? std::string(": ") + failure : std::string()) << ":\n"
               << ReadFile(home + "/xvfb.log");
    }
    displayName = ":" + number;
}

void ViewerProcess::Launch(const ViewerLaunch& launch)
{
    // Unless it runs as a user runs it, the OpenMP team is the test program's own (test_main.cpp),
    // passed on with the environment.
    std::vector<std::string> environment =
        launch.asUserRunsIt
            ? EnvironmentWithout({"SDL_VIDEODRIVER=", "DISPLAY=", "WAYLAND_DISPLAY=", "OMP_", "GOMP_", "KMP_"})
            : EnvironmentWithout({"SDL_VIDEODRIVER=", "DISPLAY=", "WAYLAND_DISPLAY="});
    if (launch.withDisplay) environment.push_back("DISPLAY=" + displayName);
    std::vector<char*> envp = EnvironmentPointers(environment);

    // The mount must come before the change of directory: a working directory taken earlier would
    // still lead to the writable directory underneath. The streams are closed only for the viewer
    // itself: a failing mount still says why.
    const bool readOnlyMount = launch.readOnlyDir && geteuid() == 0;
    std::string mount;
    if (readOnlyMount) mount = "\"$2\" --bind -o ro \"$1\" \"$1\"";
    if (!launch.diskSize.empty()) mount = "\"$2\" -t tmpfs -o size=" + launch.diskSize + " tmpfs \"$1\"";
    std::vector<std::string> arguments = launch.command;
    if (arguments.empty()) arguments = {BRELVANE_BINARY};
    std::string program = arguments[0];
    if (!mount.empty()) {
        const std::string unshare = ProgramPath("unshare"), sh = ProgramPath("sh"), mountPath = ProgramPath("mount");
        ASSERT_FALSE(unshare.empty() || sh.empty() || mountPath.empty()) << "unshare, sh or mount is missing";
        const std::string script =
            mount + " && cd \"$1\" && shift 2 && exec \"$@\"" + (launch.closeStandardStreams ? " <&- >&- 2>&-" : "");
        const char* unshareOptions = geteuid() == 0 || launch.diskSize.empty() ? "-m" : "-rm";
        arguments.insert(arguments.begin(), {"unshare", unshareOptions, sh, "-c", script, "sh", work, mountPath});
        program = unshare;
    }
    std::vector<char*> argv = EnvironmentPointers(arguments);

    const int out = OpenForChild(home + "/stdout"), errFile = OpenForChild(home + "/stderr");
    ASSERT_TRUE(out >= 0 && errFile >= 0) << "cannot write the viewer's streams in " << home;
    int err = errFile, brokenPipe[2] = {-1, -1};
    if (launch.brokenStderr) {
        ASSERT_EQ(pipe2(brokenPipe, O_CLOEXEC), 0);
        close(brokenPipe[0]);  // its only reader: a write gets EPIPE, or SIGPIPE
        err = brokenPipe[1];
    }
    const bool closeStreams = launch.closeStandardStreams && mount.empty();
    const rlimit limit = {rlim_t(launch.fileSizeLimit), rlim_t(launch.fileSizeLimit)};
    const int descriptorEnd = DescriptorEnd();
    viewerPid = fork();
    if (viewerPid == 0) {
        if (!PutAt(out, 1)) _exit(childStdout);
        if (!PutAt(err, 2)) _exit(childStderr);
        CloseFrom(3, descriptorEnd);
        if (launch.fileSizeLimit >= 0) {
            // Past the limit a write fails, as on a full disk, instead of raising SIGXFSZ; an
            // ignored signal stays ignored in the program that exec starts.
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(childFileLimit);
        }
        if (chdir(work.c_str()) != 0) _exit(childChdir);
        if (closeStreams)
            for (int stream = 0; stream <= 2; ++stream) close(stream);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(childExec);
    }
    close(out);
    close(errFile);
    if (launch.brokenStderr) close(brokenPipe[1]);
    ASSERT_GT(viewerPid, 0) << "fork failed";
    exited = false;
}

bool ViewerProcess::Running()
{
    if (viewerPid <= 0) return false;
    if (waitpid(viewerPid, &viewerStatus, WNOHANG) != viewerPid) return true;
    viewerPid = -1;
    exited = true;
    return false;
}

std::string ViewerProcess::EndText() const
{
    if (!exited) return "";
    if (WIFSIGNALED(viewerStatus)) return " (ended by signal " + std::to_string(WTERMSIG(viewerStatus)) + ")";
    const int status = WEXITSTATUS(viewerStatus);
    const char* failure = ChildFailureText(status);
    return " (exit status " + std::to_string(status) + (failure ? std::string(": ") + failure : std::string()) + ")";
}

int ViewerProcess::WaitForExit()
{
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the viewer did not end";
            kill(viewerPid, SIGKILL);
            waitpid(viewerPid, &viewerStatus, 0);
            viewerPid = -1;
            return -1;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return exited && WIFEXITED(viewerStatus) ? WEXITSTATUS(viewerStatus) : -1;
}

// A viewer that has already ended has no process id left: kill(-1) would stop every process the
// tests may signal, the test itself and its ctest included.
void ViewerProcess::Freeze()
{
    ASSERT_GT(viewerPid, 0) << "the viewer to hold still has ended" << EndText();
    kill(viewerPid, SIGSTOP);
}

void ViewerProcess::Thaw()
{
    if (viewerPid > 0) kill(viewerPid, SIGCONT);
}

std::string ViewerProcess::LogPath() const
{
    return work + "/Brelvane.log";
}

std::string ViewerProcess::Log() const
{
    return ReadFile(LogPath());
}

std::string ViewerProcess::Stdout() const
{
    return ReadFile(home + "/stdout");
}

std::string ViewerProcess::Stderr() const
{
    return ReadFile(home + "/stderr");
}

std::string ViewerProcess::LogSeenByViewer() const
{
    return ReadFile("/proc/" + std::to_string(viewerPid) + "/root" + LogPath());
}

// Files are told apart by device and inode: the name a link under /proc shows depends on the reader's
// root and mount namespace, and a chroot's differs from the viewer's.
bool ViewerProcess::HoldsItsLog() const
{
    struct stat log;
    const std::string root = "/proc/" + std::to_string(viewerPid);
    if (stat((root + "/root" + LogPath()).c_str(), &log) != 0) return false;
    DIR* folder = opendir((root + "/fd").c_str());
    if (!folder) return false;
    bool holds = false;
    while (const dirent* entry = readdir(folder)) {
        struct stat file;
        holds |= stat((root + "/fd/" + entry->d_name).c_str(), &file) == 0 && file.st_dev == log.st_dev &&
                 file.st_ino == log.st_ino;
    }
    closedir(folder);
    return holds;
}

bool ViewerProcess::HasNullAt(int fd) const
{
    struct stat file, null;
    const std::string link = "/proc/" + std::to_string(viewerPid) + "/fd/" + std::to_string(fd);
    return stat(link.c_str(), &file) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(file.st_mode) &&
           file.st_rdev == null.st_rdev;
}

std::vector<Report> ViewerProcess::WaitForReports(size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    for (;;) {
        std::vector<Report> reports = ReadReports(LogPath());
        if (reports.size() >= count) return reports;
        if (!Running() || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waiting for report " << count << ", the log holds " << reports.size()
                          << (Running() ? "" : " and the viewer has ended" + EndText()) << ":\n"
                          << Log() << "stderr:\n"
                          << Stderr();
            return reports;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

Report ViewerProcess::NextReport()
{
    const std::vector<Report> reports = WaitForReports(reportsTaken + 1);
    if (reports.size() <= reportsTaken) return {};
    return reports[reportsTaken++];
}

unsigned long ViewerProcess::WaitForWindow()
{
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    while (std::chrono::steady_clock::now() < deadline && Running()) {
        std::string found;
        // One window id a line; the viewer has only the one.
        if (X("search --onlyvisible --pid " + std::to_string(viewerPid), &found) == 0 && !found.empty()) {
            windowId = std::stoul(found.substr(0, found.find('\n')));
            return windowId;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    ADD_FAILURE() << "no window appeared" << EndText() << "; stderr:\n" << Stderr();
    return 0;
}

int ViewerProcess::X(const std::string& arguments, std::string* out)
{
    return Run("xdotool " + arguments, out);
}

void ViewerProcess::Keys(const std::string& keys)
{
    ASSERT_EQ(X("key --delay 30 " + keys), 0) << keys;
}

void ViewerProcess::Click(int button, int x, int y)
{
    ASSERT_EQ(X("mousemove --window " + std::to_string(windowId) + " " + std::to_string(x) + " " + std::to_string(y) +
                " click " + std::to_string(button)),
              0);
}

void ViewerProcess::CloseWindow()
{
    EXPECT_TRUE(RequestWindowClose(displayName, windowId)) << "the window does not take WM_DELETE_WINDOW";
}

Image ViewerProcess::Screenshot()
{
    std::string ppm;
    if (Run("import -silent -window " + std::to_string(windowId) + " -depth 8 ppm:-", &ppm) != 0) return {};
    return ImageFromPpm(ppm);
}

std::string ViewerProcess::WaitForImage(const Image& expected)
{
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    for (;;) {
        const std::string differences = Differences(Screenshot(), expected);
        if (differences.empty() || std::chrono::steady_clock::now() > deadline) return differences;
        std::this_thread::sleep_for(shotInterval);
    }
}

int ViewerProcess::Run(const std::string& command, std::string* out)
{
    // Bounded as the scripts' session_x bounds their X clients: a stopped or stuck server would hold
    // a client, and the test with it, until ctest's own limit, with nothing said. -k: a client that
    // ignores the polite signal is killed 2 s later.
    CommandResult result =
        RunCommand("DISPLAY=" + displayName + " timeout -k 2 " + std::to_string(xClientSeconds) + " " + command, home);
    if (result.status == 124 || result.status == 137)
        ADD_FAILURE() << command.substr(0, command.find(' ')) << " had no answer from the X server " << displayName
                      << " within " << xClientSeconds << " s; is it stopped or stuck?";
    if (out) *out = std::move(result.output);
    return result.status;
}
