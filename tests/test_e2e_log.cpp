// The log end to end: two viewers sharing one, a viewer started with its standard streams closed,
// or with a stderr nobody reads, while its disk fills up. Whatever happens, every report in the log
// is whole, and nothing but the log's own lines is in it.
#include <set>

#include "e2e_support.h"

using LogEndToEndTest = EndToEndTest;

// Checks that the log is its header line and whole reports, nothing else.
static void ExpectOnlyWholeReports(const std::string& log)
{
    EXPECT_EQ(ScanText(log).beside, "") << log;
    EXPECT_EQ(CountOf(log, "\n"), 1 + 4 * int(ParseReports(log).size())) << log;
}

// The second start empties the file; from then on both viewers render, at the same time, and every
// report of both is in the file, whole, each viewer's in its own order.
TEST_F(LogEndToEndTest, TwoViewersInOneFolderKeepEveryReportAfterTheSecondStart)
{
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();  // the first viewer is idle now: its report is gone with the second start

    // A second viewer on an X server of its own, started in the folder of the first, as a user
    // starts the program twice from a desktop's menu.
    ViewerProcess second(dir + "/second", viewer->workDir());
    second.Start();
    ASSERT_NE(second.WaitForWindow(), 0u);  // the log is emptied before the window opens
    viewer->WaitForReports(1);

    // Each round, both render at once: the first raises its limit, the second switches colormaps.
    const int rounds = 4;
    for (int round = 1; round <= rounds; ++round) {
        viewer->Keys("i");
        second.Keys(round % 2 ? "Right" : "Left");
        viewer->WaitForReports(size_t(1 + 2 * round));
    }
    std::vector<int> firstLimits;
    std::vector<std::string> secondColormaps;
    const std::string log = viewer->Log();
    for (const Report& report : ParseReports(log))
        if (report.iterations == 1000)
            secondColormaps.push_back(report.colormap);
        else
            firstLimits.push_back(report.iterations);
    EXPECT_EQ(firstLimits, (std::vector<int>{1100, 1200, 1300, 1400})) << log;
    EXPECT_EQ(secondColormaps, (std::vector<std::string>{"Plasma", "Fire", "Plasma", "Fire", "Plasma"})) << log;
    ExpectOnlyWholeReports(log);

    viewer->Keys("Escape");
    second.Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
    EXPECT_EQ(second.WaitForExit(), 0);
    EXPECT_EQ(viewer->Log(), log);
}

// Started with fds 0 to 2 closed, the viewer's log and X connection would take their numbers,
// and the warning about a full disk would go into one of them. Here the disk fills up after a
// dozen reports.
TEST_F(LogEndToEndTest, WithItsStreamsClosedOnADiskThatFillsUpItEndsWellOnEscape)
{
    if (!viewer->CanMountSmallDisk())
        GTEST_SKIP() << "no right to mount a tmpfs in a mount namespace of the viewer's own";
    ViewerLaunch launch;
    launch.closeStandardStreams = true;
    launch.diskSize = "4k";
    viewer->Start(launch);
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    // Before anything else opened a file, the three were opened onto /dev/null.
    for (int stream = 0; stream <= 2; ++stream) EXPECT_TRUE(viewer->HasNullAt(stream)) << "fd " << stream;

    // One render a key press; the disk holds some 17 reports.
    size_t reports = 0;
    for (int press = 0; press < 40 && viewer->HoldsItsLog(); ++press) {
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        while (ParseReports(viewer->LogSeenByViewer()).size() == reports && viewer->HoldsItsLog()) {
            ASSERT_TRUE(viewer->Running()) << "the viewer ended";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no report came, and the log was not given up";
            std::this_thread::sleep_for(pollInterval);
        }
        reports = ParseReports(viewer->LogSeenByViewer()).size();
        viewer->Keys(press % 2 ? "Left" : "Right");
    }
    ASSERT_FALSE(viewer->HoldsItsLog()) << "the disk never filled up";
    const std::string log = viewer->LogSeenByViewer();
    EXPECT_GE(ParseReports(log).size(), 10u) << log;
    ExpectOnlyWholeReports(log);

    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
}

// A stderr that nobody reads any more (a closed terminal's pipe) must not end the viewer when the
// log fails and it says so; and the log ends with the last report that fitted, whole.
TEST_F(LogEndToEndTest, WithABrokenStderrALogThatFailsEndsNeitherTheViewerNorInATornReport)
{
    ViewerLaunch launch;
    launch.brokenStderr = true;
    launch.fileSizeLimit = 400;  // the header and one report fit; the second report does not
    viewer->Start(launch);
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    viewer->NextReport();
    viewer->Keys("Right");  // "Fire": its report does not fit, and the viewer gives its log up
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    while (viewer->Running() && viewer->HoldsItsLog() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(pollInterval);
    ASSERT_TRUE(viewer->Running()) << "the viewer ended";
    ASSERT_FALSE(viewer->HoldsItsLog()) << "the log was never given up";

    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
    const std::string log = viewer->Log();
    ASSERT_EQ(ParseReports(log).size(), 1u) << log;
    ExpectReport(ParseReports(log)[0], "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectOnlyWholeReports(log);
}
