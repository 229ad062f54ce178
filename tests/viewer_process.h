// One real viewer under test, on an X server of its own: started as a user starts it, driven with
// xdotool's key presses and clicks, read through its log and its window. Each viewer a test starts is
// one of these; ending the object ends the viewer and its server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "image.h"
#include "report.h"

// Sends the window the message a window manager sends when the user clicks its close button
// (e2e_xlib.cpp). False when the display cannot be opened or the window does not take the message;
// true too when the window is already gone.
bool RequestWindowClose(const std::string& displayName, unsigned long window);

// The absolute path of a program as the shell would find it on PATH now, for an execve after a change
// of directory; empty if there is none.
std::string ProgramPath(const std::string& name);

// Ends a wait that would otherwise hang the test. Only a safety net: nothing is measured against it,
// and a slow machine under load still finishes far inside it.
static const auto safetyTimeout = std::chrono::seconds(120);
static const auto pollInterval = std::chrono::milliseconds(20);
// The longest an X client (xdotool, import) may take, as scripts/viewer-session.sh's session_x allows.
static const int xClientSeconds = 10;
static const auto shotInterval = std::chrono::milliseconds(100);  // a screenshot costs a process and 3 MB

// How a viewer starts. The default is a start from a desktop's menu: an X server of its own, DISPLAY
// set to it and SDL_VIDEODRIVER unset (ctest sets it for the headless tests).
struct ViewerLaunch {
    bool withDisplay = true;            // false: neither a display nor a chosen video driver
    bool readOnlyDir = false;           // its working directory cannot be written to
    std::string diskSize;               // e.g. "4k": its directory is a disk of that size that fills up
    bool closeStandardStreams = false;  // with fds 0, 1 and 2 closed, as some launchers and services leave them
    bool brokenStderr = false;          // with stderr a pipe whose reader has gone
    long long fileSizeLimit = -1;       // files may grow to this many bytes only, as on a disk that fills up
    // With none of the tests' OpenMP settings, nor any other OMP_*, GOMP_* or KMP_* variable: the
    // launcher's defaults, the waiting and the binding as the program chooses them, at the team the
    // runtime gives this machine.
    bool asUserRunsIt = false;
    std::vector<std::string> command;  // the program, by absolute path, and its arguments; empty: the viewer
};

class ViewerProcess {
  public:
    // The viewer's own files (its output streams, its X server's log) go into `home`; it runs in
    // `workDir`, where its log goes. Either is made if missing.
    ViewerProcess(std::string home, std::string workDir);
    ~ViewerProcess();
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;

    void Start(const ViewerLaunch& launch = {});

    // Root can only make a directory read-only for itself by a bind mount in a mount namespace of
    // its own: that takes mount, and unshare with the right to use it.
    static bool CanMakeReadOnlyDir();
    // A tmpfs of its own takes mount and unshare with the right to use them: root's, or that of a
    // user namespace of the viewer's own.
    bool CanMountSmallDisk() const;

    // ------------------------------------------------------------------ its life
    bool Running();
    // Waits for the viewer to end; its exit status, or -1 if a signal ended it or it did not end
    // (then it is killed).
    int WaitForExit();
    // Holds the viewer still, so that all input given meanwhile reaches it as one batch, the way
    // a user's quick keystrokes queue up while it renders. Keep such a batch under 128 events
    // (a key press and its release are two): SDL 1.2's queue holds no more, and drops the rest.
    void Freeze();
    void Thaw();
    pid_t pid() const
    {
        return viewerPid;
    }

    // ------------------------------------------------------------------ its files
    const std::string& workDir() const
    {
        return work;
    }
    std::string LogPath() const;
    std::string Log() const;
    std::string Stdout() const;
    std::string Stderr() const;
    // The log as the viewer sees it, in its own mount namespace; empty once it has ended.
    std::string LogSeenByViewer() const;
    // Tells whether the viewer still holds its log open: it closes the log when it gives it up.
    bool HoldsItsLog() const;
    // Tells whether the viewer's descriptor `fd` is /dev/null.
    bool HasNullAt(int fd) const;

    // Waits until the log holds at least `count` whole reports and returns them all. On a timeout,
    // or if the viewer ends first, the test fails and fewer are returned.
    std::vector<Report> WaitForReports(size_t count);
    // Waits for the report after the last one taken, and takes it.
    Report NextReport();
    size_t reportsTaken = 0;  // reports already returned by NextReport

    // ------------------------------------------------------------------ its window
    // The viewer's window, once it is mapped; 0 if it never appears.
    unsigned long WaitForWindow();
    unsigned long window() const
    {
        return windowId;
    }
    const std::string& display() const
    {
        return displayName;
    }
    // Runs xdotool on the viewer's display; its exit status, and its output in `out`.
    int X(const std::string& arguments, std::string* out = nullptr);
    // Presses and releases the keys in turn. SDL takes a release and a press of the same key at
    // the same instant for auto-repeat and drops the press, so the keys are kept apart.
    void Keys(const std::string& keys);
    void Click(int button, int x, int y);
    // Closes the window as a window manager does when the user clicks its close button.
    void CloseWindow();
    // What the window shows now.
    Image Screenshot();
    // Waits until the window shows the image; the differences on a timeout, else empty.
    std::string WaitForImage(const Image& expected);

  private:
    void StartXServer();
    void Launch(const ViewerLaunch& launch);
    // How the viewer ended, for a failure's message.
    std::string EndText() const;
    // Runs a shell command with the viewer's display; its exit status, and its output in `out`.
    int Run(const std::string& command, std::string* out);

    std::string home, work;
    std::string displayName;  // the X server's, ":N"
    unsigned long windowId = 0;
    pid_t viewerPid = -1, serverPid = -1;
    int viewerStatus = 0;
    bool exited = false;        // viewerStatus holds how it ended
    bool madeReadOnly = false;  // its directory's mode was taken away, and is given back at the end
};
