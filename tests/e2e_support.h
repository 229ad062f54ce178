// End-to-end fixture: the real viewer, started in a scratch directory on a private Xvfb and driven
// as a user drives it, with xdotool's key presses and clicks. Its reports are read from its log,
// its window with ImageMagick's import.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "command.h"

// Sends the window the message a window manager sends when the user clicks its close button
// (e2e_xlib.cpp). False when the display cannot be opened or the window does not take the message;
// true too when the window is already gone.
bool RequestWindowClose(const std::string& displayName, unsigned long window);

// Ends a wait that would otherwise hang the test. Only a safety net: nothing is measured against it,
// and a slow machine under load still finishes far inside it.
static const auto safetyTimeout = std::chrono::seconds(120);
static const auto pollInterval = std::chrono::milliseconds(20);
static const auto shotInterval = std::chrono::milliseconds(100);  // a screenshot costs a process and 3 MB

// ---------------------------------------------------------------------------------------------
// Images

// An RGB image, 8 bits a component, rows top first.
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    Colour At(int x, int y) const
    {
        const unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// What the window must show for the current view and limit of this process: every pixel's count
// from the plain reference iteration, coloured by the colormap.
inline Image ExpectedImage(int colormapIndex, int* escaped = nullptr)
{
    Image image;
    image.width = imageWidth;
    image.height = imageHeight;
    image.rgb.reserve(size_t(imageWidth) * imageHeight * 3);
    int escapedCount = 0;
    for (int row = 0; row < imageHeight; ++row)
        for (int col = 0; col < imageWidth; ++col) {
            const int k = IteratePixel(col, row);
            escapedCount += k < maxIterations;
            const Colour colour = ColourOf(k, colormapIndex);
            image.rgb.insert(image.rgb.end(), {colour.r, colour.g, colour.b});
        }
    if (escaped) *escaped = escapedCount;
    return image;
}

// Empty when the images are equal; otherwise how many pixels differ, and the first few of them.
inline std::string Differences(const Image& shown, const Image& expected)
{
    if (shown.width != expected.width || shown.height != expected.height)
        return "the window shows " + std::to_string(shown.width) + "x" + std::to_string(shown.height) +
               " pixels, not " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
    int count = 0;
    std::string first;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const Colour s = shown.At(x, y), e = expected.At(x, y);
            if (s.r == e.r && s.g == e.g && s.b == e.b) continue;
            if (++count > 5) continue;
            char text[96];
            snprintf(text, sizeof text, " (%d,%d) is (%d,%d,%d), not (%d,%d,%d);", x, y, s.r, s.g, s.b, e.r, e.g, e.b);
            first += text;
        }
    return count ? std::to_string(count) + " pixels differ:" + first : "";
}

// ---------------------------------------------------------------------------------------------
// The fixture

class EndToEndTest : public ScratchDirTest {
  protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        viewerDir = dir + "/viewer";
        ASSERT_EQ(mkdir(viewerDir.c_str(), 0755), 0);
        // The expected images and windows are computed in this process, from the start view.
        ResetView();
        maxIterations = 1000;
    }

    void TearDown() override
    {
        if (viewerPid > 0) {
            kill(viewerPid, SIGKILL);
            waitpid(viewerPid, nullptr, 0);
        }
        if (serverPid > 0) {
            kill(serverPid, SIGTERM);
            waitpid(serverPid, nullptr, 0);
        }
        chmod(viewerDir.c_str(), 0755);
        ScratchDirTest::TearDown();
    }

    // ------------------------------------------------------------------ the viewer's life

    // Starts the viewer on the test's own X server, in its own directory, as a user would: with
    // DISPLAY set and SDL_VIDEODRIVER unset (ctest sets it for the headless tests).
    void StartViewer()
    {
        StartXServer();
        Launch(true, false);
    }

    // With neither a display nor a chosen video driver.
    void StartViewerWithoutDisplay()
    {
        Launch(false, false);
    }

    // In a directory that the viewer cannot write to. Root writes into any directory whatever its
    // mode, so for root the directory is bind-mounted read-only in a mount namespace of the
    // viewer's own.
    void StartViewerInReadOnlyDir()
    {
        StartXServer();
        if (geteuid() != 0) {
            ASSERT_EQ(chmod(viewerDir.c_str(), 0555), 0);
        }
        Launch(true, geteuid() == 0);
    }

    // Root can only make a directory read-only for itself by a bind mount in a mount namespace of
    // its own: that takes mount, and unshare with the right to use it.
    static bool CanMakeReadOnlyDir()
    {
        return geteuid() != 0 || (HaveTool("mount") && system("unshare -m true >/dev/null 2>&1") == 0);
    }

    // On a disk of its own of `size` ("4k"), which fills up while it runs: its directory is a tmpfs
    // mounted in a mount namespace of the viewer's own, seen by the test through LogSeenByViewer.
    void StartViewerOnSmallDisk(const std::string& size)
    {
        StartXServer();
        tmpfsSize = size;
        Launch(true, false);
    }

    // A tmpfs of its own takes mount and unshare with the right to use them: root's, or that of a
    // user namespace of the viewer's own.
    bool CanMountSmallDisk() const
    {
        const std::string trial = std::string(geteuid() == 0 ? "unshare -m" : "unshare -r -m") +
                                  " mount -t tmpfs -o size=4k tmpfs '" + viewerDir + "' >/dev/null 2>&1";
        return HaveTool("mount") && system(trial.c_str()) == 0;
    }

    // How the next viewer starts, where a test wants other than a start from a desktop's menu.
    bool closeStandardStreams = false;  // with fds 0, 1 and 2 closed, as some launchers and services leave them
    bool brokenStderr = false;          // with stderr a pipe whose reader has gone
    long long fileSizeLimit = -1;       // files may grow to this many bytes only, as on a disk that fills up

    // The log as the viewer sees it, in its own mount namespace; empty once it has ended.
    std::string LogSeenByViewer() const
    {
        return ReadFile("/proc/" + std::to_string(viewerPid) + "/root" + viewerDir + "/Brelvane.log");
    }

    // Tells whether the viewer still holds its log open: it closes the log when it gives it up.
    // Files are told apart by device and inode: the name a link under /proc shows depends on the
    // reader's root and mount namespace, and a chroot's differs from the viewer's.
    bool ViewerHoldsItsLog() const
    {
        struct stat log;
        const std::string root = "/proc/" + std::to_string(viewerPid);
        if (stat((root + "/root" + viewerDir + "/Brelvane.log").c_str(), &log) != 0) return false;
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

    // Tells whether the viewer's descriptor `fd` is /dev/null.
    bool ViewerHasNullAt(int fd) const
    {
        struct stat file, null;
        const std::string link = "/proc/" + std::to_string(viewerPid) + "/fd/" + std::to_string(fd);
        return stat(link.c_str(), &file) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(file.st_mode) &&
               file.st_rdev == null.st_rdev;
    }

    // Waits until the log holds at least `count` whole reports and returns them all. On a timeout,
    // or if the viewer ends first, the test fails and fewer are returned.
    std::vector<Report> WaitForReports(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        for (;;) {
            std::vector<Report> reports = ReadReports(LogPath());
            if (reports.size() >= count) return reports;
            if (!ViewerRunning() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "waiting for report " << count << ", the log holds " << reports.size()
                              << (ViewerRunning() ? "" : " and the viewer has ended") << ":\n"
                              << Log() << "stderr:\n"
                              << Stderr();
                return reports;
            }
            std::this_thread::sleep_for(pollInterval);
        }
    }

    // Waits for the report after the last one taken, and takes it.
    Report NextReport()
    {
        const std::vector<Report> reports = WaitForReports(reportsTaken + 1);
        if (reports.size() <= reportsTaken) return {};
        return reports[reportsTaken++];
    }

    // Waits for the viewer to end; its exit status, or -1 if a signal ended it or it did not end
    // (then it is killed).
    int WaitForExit()
    {
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        while (ViewerRunning()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the viewer did not end";
                kill(viewerPid, SIGKILL);
                waitpid(viewerPid, &viewerStatus, 0);
                viewerPid = -1;
                return -1;
            }
            std::this_thread::sleep_for(pollInterval);
        }
        return WIFEXITED(viewerStatus) ? WEXITSTATUS(viewerStatus) : -1;
    }

    bool ViewerRunning()
    {
        if (viewerPid <= 0) return false;
        if (waitpid(viewerPid, &viewerStatus, WNOHANG) != viewerPid) return true;
        viewerPid = -1;
        return false;
    }

    // Holds the viewer still, so that all input given meanwhile reaches it as one batch, the way
    // a user's quick keystrokes queue up while it renders. Keep such a batch under 128 events
    // (a key press and its release are two): SDL 1.2's queue holds no more, and drops the rest.
    void Freeze()
    {
        kill(viewerPid, SIGSTOP);
    }
    void Thaw()
    {
        kill(viewerPid, SIGCONT);
    }

    std::string LogPath() const
    {
        return viewerDir + "/Brelvane.log";
    }
    std::string Log() const
    {
        return ReadFile(LogPath());
    }
    std::string Stdout() const
    {
        return ReadFile(dir + "/stdout");
    }
    std::string Stderr() const
    {
        return ReadFile(dir + "/stderr");
    }

    // ------------------------------------------------------------------ the window

    // The viewer's window, once it is mapped; 0 if it never appears.
    unsigned long WaitForWindow()
    {
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        while (std::chrono::steady_clock::now() < deadline && ViewerRunning()) {
            std::string found;
            // One window id a line; the viewer has only the one.
            if (X("search --onlyvisible --pid " + std::to_string(viewerPid), &found) == 0 && !found.empty()) {
                window = std::stoul(found.substr(0, found.find('\n')));
                return window;
            }
            std::this_thread::sleep_for(pollInterval);
        }
        ADD_FAILURE() << "no window appeared; stderr:\n" << Stderr();
        return 0;
    }

    // Runs xdotool on the test's display; its exit status, and its output in `out`.
    int X(const std::string& arguments, std::string* out = nullptr)
    {
        return Run("xdotool " + arguments, out);
    }

    // Presses and releases the keys in turn. SDL takes a release and a press of the same key at
    // the same instant for auto-repeat and drops the press, so the keys are kept apart.
    void Keys(const std::string& keys)
    {
        ASSERT_EQ(X("key --delay 30 " + keys), 0) << keys;
    }

    void Click(int button, int x, int y)
    {
        ASSERT_EQ(X("mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
                    " click " + std::to_string(button)),
                  0);
    }

    // Closes the window as a window manager does when the user clicks its close button.
    void CloseWindow()
    {
        EXPECT_TRUE(RequestWindowClose(display, window)) << "the window does not take WM_DELETE_WINDOW";
    }

    // What the window shows now.
    Image Screenshot()
    {
        Image image;
        std::string ppm;
        if (Run("import -silent -window " + std::to_string(window) + " -depth 8 ppm:-", &ppm) != 0) return image;
        // "P6", width, height, maximum value, each followed by one white-space character, then the pixels.
        size_t at = 0;
        auto field = [&]() {
            while (at < ppm.size() && isspace(static_cast<unsigned char>(ppm[at]))) ++at;
            const size_t begin = at;
            while (at < ppm.size() && !isspace(static_cast<unsigned char>(ppm[at]))) ++at;
            return ppm.substr(begin, at - begin);
        };
        if (field() != "P6") return image;
        const int width = std::stoi(field()), height = std::stoi(field());
        if (field() != "255" || ppm.size() != at + 1 + size_t(width) * height * 3) return image;
        image.width = width;
        image.height = height;
        image.rgb.assign(ppm.begin() + long(at) + 1, ppm.end());
        return image;
    }

    // Waits until the window shows the image; the differences on a timeout, else empty.
    std::string WaitForImage(const Image& expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        for (;;) {
            const std::string differences = Differences(Screenshot(), expected);
            if (differences.empty() || std::chrono::steady_clock::now() > deadline) return differences;
            std::this_thread::sleep_for(shotInterval);
        }
    }

    std::string viewerDir;  // the viewer's working directory, where its log goes
    std::string display;    // the X server's display name, ":N"
    unsigned long window = 0;
    pid_t viewerPid = -1;
    size_t reportsTaken = 0;  // reports already returned by NextReport

  private:
    // An X server of the test's own, on a display number the server picks as free: ctest runs
    // many of these tests at once.
    void StartXServer()
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        serverPid = fork();
        ASSERT_GE(serverPid, 0);
        if (serverPid == 0) {
            close(ready[0]);
            const int log = open((dir + "/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            const std::string fd = std::to_string(ready[1]);
            // The scripts' server, with the scripts' options: the shell becomes the server, so
            // serverPid is the server's own.
            execlp("bash", "bash", "-c", ". \"$0\" && xvfb_exec \"$1\"", viewerSession, fd.c_str(), nullptr);
            _exit(127);
        }
        close(ready[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        char c;
        while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        close(ready[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start:\n" << ReadFile(dir + "/xvfb.log");
        display = ":" + number;
    }

    void Launch(bool withDisplay, bool readOnlyMount)
    {
        std::vector<std::string> environment = EnvironmentWithout({"SDL_VIDEODRIVER=", "DISPLAY=", "WAYLAND_DISPLAY="});
        if (withDisplay) environment.push_back("DISPLAY=" + display);
        // A team of the machine's size in each of the viewers that ctest runs side by side would
        // outnumber the cores many times, and the row renderer waits for its whole team at every
        // row: a render would take minutes. Two threads still take the row-parallel path, and
        // keep these tests the same on any machine.
        if (!getenv("OMP_NUM_THREADS")) environment.push_back("OMP_NUM_THREADS=2");
        std::vector<char*> envp = EnvironmentPointers(environment);

        // The mount must come before the change of directory: a working directory taken earlier
        // would still lead to the writable directory underneath. The streams are closed only for
        // the viewer itself: a failing mount still says why.
        std::string mount;
        if (readOnlyMount) mount = "mount --bind -o ro \"$1\" \"$1\"";
        if (!tmpfsSize.empty()) mount = "mount -t tmpfs -o size=" + tmpfsSize + " tmpfs \"$1\"";
        const std::string script =
            mount + " && cd \"$1\" && exec \"$2\"" + (closeStandardStreams ? " <&- >&- 2>&-" : "");
        const char* unshareUser = geteuid() == 0 || tmpfsSize.empty() ? "-m" : "-rm";
        std::vector<const char*> argv;
        if (!mount.empty())
            argv = {"unshare",         unshareUser,     "sh",   "-c", script.c_str(), "sh",
                    viewerDir.c_str(), BRELVANE_BINARY, nullptr};
        else
            argv = {BRELVANE_BINARY, nullptr};

        int brokenPipe[2] = {-1, -1};
        if (brokenStderr) {
            ASSERT_EQ(pipe(brokenPipe), 0);
            close(brokenPipe[0]);  // its only reader: a write gets EPIPE, or SIGPIPE
        }
        const std::string out = dir + "/stdout", err = dir + "/stderr";
        viewerPid = fork();
        ASSERT_GE(viewerPid, 0);
        if (viewerPid == 0) {
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            if (brokenStderr) dup2(brokenPipe[1], 2);
            if (fileSizeLimit >= 0) {
                // Past the limit a write fails, as on a full disk, instead of raising SIGXFSZ; an
                // ignored signal stays ignored in the program that exec starts.
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
            }
            if (chdir(viewerDir.c_str()) != 0) _exit(127);
            if (closeStandardStreams && mount.empty())
                for (int stream = 0; stream <= 2; ++stream) close(stream);
            execvpe(argv[0], const_cast<char**>(argv.data()), envp.data());
            _exit(127);
        }
        if (brokenStderr) close(brokenPipe[1]);
    }

    // Runs a shell command with the test's display; its exit status, and its output in `out`.
    int Run(const std::string& command, std::string* out)
    {
        CommandResult result = RunCommand("DISPLAY=" + display + " " + command, dir);
        if (out) *out = std::move(result.output);
        return result.status;
    }

    pid_t serverPid = -1;
    int viewerStatus = 0;
    std::string tmpfsSize;  // the size of the viewer's disk of its own; empty: none
};
