// The viewer's start, end to end on a real X server: its window, its first report and image,
// closing it, an idle viewer's cost, and a start with no display.
#include "e2e_support.h"

using WindowTest = EndToEndTest;

TEST_F(WindowTest, ShowsTheStartViewReportsItAndEndsWhenClosed)
{
    StartViewer();
    ASSERT_NE(WaitForWindow(), 0u);
    std::string title, geometry;
    EXPECT_EQ(X("getwindowname " + std::to_string(window), &title), 0);
    EXPECT_EQ(title, "Brelvane with Kestova v" BRELVANE_VERSION "\n");
    EXPECT_EQ(X("getwindowgeometry " + std::to_string(window), &geometry), 0);
    EXPECT_NE(geometry.find("Geometry: 1024x768\n"), std::string::npos) << geometry;

    int escaped = 0;
    const Image expected = ExpectedImage(4, &escaped);  // "Plasma"
    EXPECT_EQ(escaped, startEscaped);

    const std::vector<Report> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    ExpectReport(reports[0], "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectStartCounts(reports[0]);
    EXPECT_EQ(reports[0].escaped, escaped);

    // The whole image, including the rows below the last band that a render presents itself:
    // they reach the screen only when the viewer answers the library's notification.
    EXPECT_EQ(WaitForImage(expected), "");

    CloseWindow();
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(ReadReports(LogPath()).size(), 1u) << "closing must not render again:\n" << Log();
    EXPECT_EQ(Stdout(), "");
}

TEST_F(WindowTest, IdleViewerUsesLittleProcessorTime)
{
    StartViewer();
    ASSERT_NE(WaitForWindow(), 0u);
    ASSERT_EQ(WaitForReports(1).size(), 1u);

    // User and system time of all the viewer's threads, in clock ticks.
    auto processorTicks = [this]() {
        const std::string stat = ReadFile("/proc/" + std::to_string(viewerPid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the command name
        std::string field;
        long ticks = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number)
            if (number >= 14) ticks += std::stol(field);  // utime, then stime
        return ticks;
    };
    const long ticks0 = processorTicks();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long ticks1 = processorTicks();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const double share = (ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK)) / seconds;
    printf("idle viewer: %.1f%% of one core over %.1f s\n", share * 100.0, seconds);
    RecordProperty("idle_percent_of_one_core", std::to_string(share * 100.0));
    EXPECT_LT(share, 0.10);
    EXPECT_EQ(ReadReports(LogPath()).size(), 1u) << "an idle viewer renders nothing";

    Keys("Escape");
    EXPECT_EQ(WaitForExit(), 0);
}

TEST_F(WindowTest, WithoutADisplayEndsWithAMessage)
{
    StartViewerWithoutDisplay();
    EXPECT_EQ(WaitForExit(), 1);
    const std::string prefix = "brelvane: cannot open a 1024x768 window: ";
    const std::string err = Stderr();
    EXPECT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_GT(err.size(), prefix.size() + 1) << "the message gives the reason";
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(Stdout(), "");
    EXPECT_EQ(ReadReports(LogPath()).size(), 0u);
}
