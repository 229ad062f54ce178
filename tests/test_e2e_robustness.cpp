// The viewer under rough handling, end to end: killed, started where it cannot write its log or
// on a full disk, and told to quit while it is still rendering.
#include "e2e_support.h"

using RobustnessTest = EndToEndTest;

TEST_F(RobustnessTest, ReportsWrittenBeforeAKillAreInTheLog)
{
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();
    viewer->Keys("Right");
    viewer->NextReport();

    kill(viewer->pid(), SIGKILL);
    EXPECT_EQ(viewer->WaitForExit(), -1);
    const std::string log = viewer->Log();
    const std::vector<Report> reports = ReadReports(viewer->LogPath());
    ASSERT_EQ(reports.size(), 2u) << log;
    ExpectReport(reports[1], "Mandelbrot-OpenMP", "Fire", startWindowText, 1000);
    // The header line, then two reports of a blank line and three lines each, and nothing else.
    EXPECT_EQ(CountOf(log, "\n"), 1 + 2 * 4) << log;
    EXPECT_EQ(log.compare(log.size() - 3, 3, "%)\n"), 0) << log;
}

TEST_F(RobustnessTest, InADirectoryItCannotWriteItRendersWarnsOnceAndEndsWell)
{
    if (!ViewerProcess::CanMakeReadOnlyDir())
        GTEST_SKIP() << "running as root without the right to make a mount namespace";
    ViewerLaunch launch;
    launch.readOnlyDir = true;
    viewer->Start(launch);
    ASSERT_NE(viewer->WaitForWindow(), 0u);

    // With no log to show the renders, the window does.
    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(4)), "");  // "Plasma"
    viewer->Keys("Right");
    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(5)), "");  // "Fire"

    viewer->CloseWindow();
    EXPECT_EQ(viewer->WaitForExit(), 0);
    const std::string err = viewer->Stderr();
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(CountOf(err, "Brelvane.log"), 1) << err;
    EXPECT_NE(access((viewer->workDir() + "/Brelvane.log").c_str(), F_OK), 0) << "the directory was not read-only";
    EXPECT_EQ(viewer->Stdout(), "");
}

TEST_F(RobustnessTest, OnAFullDiskItRendersWarnsOnceAndEndsWell)
{
    ASSERT_EQ(symlink("/dev/full", (viewer->workDir() + "/Brelvane.log").c_str()), 0);  // what a full disk does
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);

    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(4)), "");  // "Plasma"
    viewer->Keys("Right");
    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(5)), "");  // "Fire": its report is lost too, with no more warnings

    viewer->CloseWindow();
    EXPECT_EQ(viewer->WaitForExit(), 0);
    EXPECT_EQ(viewer->Stderr(), "brelvane: cannot write the log file Brelvane.log: No space left on device\n");
    EXPECT_EQ(viewer->Stdout(), "");
}

// Escape, then a change, then a close of the window, all given while a render runs: they wait in
// the queue, the render finishes, and the viewer ends without rendering again.
TEST_F(RobustnessTest, QuittingDuringARenderFinishesItAndRendersNoMore)
{
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();

    // A long render: 25 steps of the limit, in one batch, then the serial renderer. Up changes
    // nothing here, and keeps apart the presses of I, which SDL would merge into one if a busy X
    // server stamped a release and the next press alike. The 100 events stay below the 128 that
    // SDL 1.2's queue holds while the viewer reads none (see the next test).
    std::string raise;
    for (int i = 0; i < 25; ++i) raise += "i Up ";
    viewer->Freeze();
    viewer->Keys(raise);
    viewer->Thaw();
    const Report raised = viewer->NextReport();
    ExpectReport(raised, "Mandelbrot-OpenMP", "Plasma", startWindowText, 3500);

    viewer->Freeze();
    viewer->Keys("Down Right");
    viewer->Thaw();
    // The render has begun once its first band is on the screen: the top-left pixel, black in
    // "Plasma", takes the colour "Fire" gives it.
    const Colour fire = ColourOf(0, 5);
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    for (;;) {
        const Image shot = viewer->Screenshot();
        if (shot.width > 0) {
            const Colour c = shot.At(0, 0);
            if (c.r == fire.r && c.g == fire.g && c.b == fire.b) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the render never began";
        std::this_thread::sleep_for(shotInterval);
    }
    const bool stillRendering = ReadReports(viewer->LogPath()).size() == 2;
    viewer->Keys("Escape i");
    viewer->CloseWindow();

    EXPECT_EQ(viewer->WaitForExit(), 0);
    const std::vector<Report> reports = ReadReports(viewer->LogPath());
    ASSERT_EQ(reports.size(), 3u) << viewer->Log();
    ExpectReport(reports[2], "Mandelbrot", "Fire", startWindowText, 3500);
    EXPECT_EQ(reports[2].escaped, raised.escaped) << "the render was cut short";
    // Whether the input really came during the render depends on the machine's speed; the outcome
    // must be the same either way.
    printf("the serial render took %s s; the input came %s\n", reports[2].seconds.c_str(),
           stillRendering ? "while it ran" : "after it had finished");
}

// SDL 1.2's own event queue (in sdl12-compat) holds 128 events and drops any more, and a render
// keeps the loop from reading it: moving the mouse over the window meanwhile must not push out the
// Escape that follows.
TEST_F(RobustnessTest, MouseMotionDuringARenderDoesNotPushOutAKeyPress)
{
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();

    std::string moves;
    for (int i = 0; i < 200; ++i)
        moves += "mousemove --window " + std::to_string(viewer->window()) + " " + std::to_string(100 + i) + " 200 ";
    viewer->Freeze();  // as during a render, the viewer reads no input
    ASSERT_EQ(viewer->X(moves), 0);
    viewer->Keys("Escape");
    viewer->Thaw();
    EXPECT_EQ(viewer->WaitForExit(), 0);
}
