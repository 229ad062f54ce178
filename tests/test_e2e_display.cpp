// The viewer and its X server, end to end: a steady stream of clicks while a slow render runs, and
// a server that goes away under a running viewer.
#include <dirent.h>

#include "e2e_support.h"

// Where the view goes when the viewer handles these clicks, worked out in this process with the
// viewer's own formulas.
static void ApplyClicks(Uint8 button, Uint16 x, Uint16 y, int clicks)
{
    LoopState state;
    for (int i = 0; i < clicks; ++i) HandleMouseButton(button, x, y, state);
}

// A render of seconds, by either renderer: 10000 iterations on a view almost wholly inside the set,
// where every pixel takes the whole limit. Meanwhile a thousand clicks, each recentring the
// view a tenth of its width to the right, come at xdotool's pace of a millisecond apart: more in
// one of the render's bands of sixteen rows than SDL's queue holds, and a few in one of its rows.
// Every click takes effect, so the window after them is the one that a thousand recentrings give.
// xdotool cannot send them faster than its pace, so only a row that took as long as 128 clicks,
// over a tenth of a second, could overflow SDL's queue: a row here takes a few milliseconds.
class StreamTest : public EndToEndTest, public testing::WithParamInterface<int> {};

TEST_P(StreamTest, ClicksStreamedDuringASlowRenderAllTakeEffect)
{
    const int fractalIndex = GetParam();
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();

    // Each batch stays below the 128 events that SDL's queue holds while the viewer reads none.
    std::string raise;
    for (int i = 0; i < 30; ++i) raise += "i x ";  // x does nothing: it keeps the presses of I apart
    viewer->Freeze();
    viewer->Keys((fractalIndex == 0 ? "Down " : "") + raise);
    viewer->Thaw();
    viewer->NextReport();
    Report raised;
    for (int batch = 0; batch < 2; ++batch) {
        viewer->Freeze();
        viewer->Keys(raise);
        viewer->Thaw();
        raised = viewer->NextReport();
    }
    ASSERT_EQ(raised.iterations, 10000);

    const int zooms = 16, clicks = 1000;
    const Uint16 centreX = imageWidth / 2, centreY = imageHeight / 2, rightX = centreX + 100;
    viewer->Freeze();
    ASSERT_EQ(viewer->X("mousemove --window " + std::to_string(viewer->window()) + " " + std::to_string(centreX) + " " +
                        std::to_string(centreY) + " click --repeat " + std::to_string(zooms) + " --delay 30 3"),
              0);
    viewer->Thaw();
    ASSERT_EQ(viewer->X("mousemove --window " + std::to_string(viewer->window()) + " " + std::to_string(rightX) + " " +
                        std::to_string(centreY) + " click --repeat " + std::to_string(clicks) + " --delay 1 1"),
              0);
    const bool stillRendering = ReadReports(viewer->LogPath()).size() == 4;
    viewer->Keys("Right");  // last in the queue: its render's report comes after every click

    ApplyClicks(SDL_BUTTON_RIGHT, centreX, centreY, zooms);
    ApplyClicks(SDL_BUTTON_LEFT, rightX, centreY, clicks);
    Report last;
    while (last.colormap != "Fire" && !HasFailure()) last = viewer->NextReport();
    ExpectReport(last, fractalNames[fractalIndex].name, "Fire", WindowText(viewWindow), 10000);
    printf("the zoomed render took %s s; the clicks came %s\n", ReadReports(viewer->LogPath())[4].seconds.c_str(),
           stillRendering ? "while it ran" : "after it had finished");
}

INSTANTIATE_TEST_SUITE_P(EachRenderer, StreamTest, testing::Values(0, 1), [](const testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "Serial" : "RowParallel";
});

// The pid of the test's own X server: the child of this process that runs Xvfb.
static pid_t OwnServer()
{
    DIR* processes = opendir("/proc");
    if (!processes) return -1;
    pid_t server = -1;
    while (const dirent* entry = readdir(processes)) {
        // "pid (name) state ppid ...": the name is the program's, here no longer than "Xvfb".
        const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
        const size_t close = stat.rfind(") ");
        if (stat.find(" (Xvfb) ") == std::string::npos || close == std::string::npos) continue;
        if (std::stol(stat.substr(close + 4)) == getpid()) server = pid_t(std::stol(stat));
    }
    closedir(processes);
    return server;
}

// The X server ends while the viewer waits for input, or while it renders: the viewer ends with
// status 1, saying what happened, and its log keeps every whole report.
class DisplayLossTest : public EndToEndTest, public testing::WithParamInterface<bool> {};

TEST_P(DisplayLossTest, ServerThatEndsEndsTheViewerWithStatus1AndItsOwnMessage)
{
    const bool duringRender = GetParam();
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();
    if (duringRender) {
        std::string raise;
        for (int i = 0; i < 30; ++i) raise += "i x ";
        viewer->Freeze();
        viewer->Keys("Down " + raise);
        viewer->Thaw();  // a serial render at 4000 iterations begins
    }

    const pid_t server = OwnServer();
    ASSERT_GT(server, 0) << "the X server is not found among this process's children";
    ASSERT_EQ(kill(server, SIGTERM), 0);
    EXPECT_EQ(viewer->WaitForExit(), 1);
    EXPECT_EQ(viewer->Stderr(), "brelvane: lost the connection to the display " + viewer->display() + "\n");
    EXPECT_EQ(viewer->Stdout(), "");
    const std::string log = viewer->Log();
    const std::vector<Report> reports = ReadReports(viewer->LogPath());
    ASSERT_GE(reports.size(), 1u) << log;
    ExpectReport(reports[0], "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    // The header line, then the reports of a blank line and three lines each, and nothing else.
    EXPECT_EQ(CountOf(log, "\n"), 1 + 4 * int(reports.size())) << log;
    // Whether the server ended during the render depends on the machine's speed; the outcome must
    // be the same either way.
    if (duringRender)
        printf("the server ended %s\n", reports.size() == 1 ? "while the viewer rendered" : "after the render");
}

INSTANTIATE_TEST_SUITE_P(WhileIdleOrRendering, DisplayLossTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WhileRendering" : "WhileIdle";
                         });
