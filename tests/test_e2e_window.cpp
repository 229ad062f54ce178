// The viewer's start, end to end on a real X server: its window and icon, its first report and image,
// closing it, an idle viewer's cost, and a start with no display.
#include "e2e_support.h"

#include <sstream>

#include "display/icon_pixels.inc"

using WindowTest = EndToEndTest;

// The window manager's task bar and switcher read the icon from _NET_WM_ICON: its width and height,
// then a pixel a number, alpha in the top byte and blue in the lowest. It must be the installed
// icons' artwork with its transparency.
static void ExpectTheIcon(const std::string& property)
{
    std::istringstream values(property.substr(property.find('=') + 1));
    std::vector<unsigned long> icon;
    for (std::string value; std::getline(values, value, ',');) icon.push_back(std::stoul(value));
    ASSERT_EQ(icon.size(), size_t(2 + iconSide * iconSide)) << property.substr(0, 200);
    EXPECT_EQ(icon[0], unsigned(iconSide));
    EXPECT_EQ(icon[1], unsigned(iconSide));
    int differing = 0;
    for (int i = 0; i < iconSide * iconSide; ++i) {
        const unsigned char* p = iconPixels + 4 * i;
        const unsigned long argb = (unsigned long)p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2];
        differing += icon[2 + i] != argb;
    }
    EXPECT_EQ(differing, 0) << "pixels of the window's icon differ from the artwork's";
}

TEST_F(WindowTest, ShowsTheStartViewReportsItAndEndsWhenClosed)
{
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    std::string title, geometry;
    EXPECT_EQ(viewer->X("getwindowname " + std::to_string(viewer->window()), &title), 0);
    EXPECT_EQ(title, "Brelvane with Kestova v" BRELVANE_VERSION "\n");
    EXPECT_EQ(viewer->X("getwindowgeometry " + std::to_string(viewer->window()), &geometry), 0);
    EXPECT_NE(geometry.find("Geometry: 1024x768\n"), std::string::npos) << geometry;
    ASSERT_TOOL("xprop");
    const CommandResult icon =
        RunCommand("DISPLAY=" + viewer->display() + " xprop -id " + std::to_string(viewer->window()) +
                       " -notype -f _NET_WM_ICON 32c _NET_WM_ICON",
                   viewer->workDir());
    EXPECT_EQ(icon.status, 0) << icon.errors;
    ExpectTheIcon(icon.output);

    int escaped = 0;
    const Image expected = ExpectedImage(4, &escaped);  // "Plasma"
    EXPECT_EQ(escaped, startEscaped);

    const std::vector<Report> reports = viewer->WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    ExpectReport(reports[0], "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectStartCounts(reports[0]);
    EXPECT_EQ(reports[0].escaped, escaped);

    // The whole image, including the rows below the last band that a render presents itself:
    // they reach the screen only when the viewer answers the library's notification.
    EXPECT_EQ(viewer->WaitForImage(expected), "");

    viewer->CloseWindow();
    EXPECT_EQ(viewer->WaitForExit(), 0);
    EXPECT_EQ(ReadReports(viewer->LogPath()).size(), 1u) << "closing must not render again:\n" << viewer->Log();
    EXPECT_EQ(viewer->Stdout(), "");
}

TEST_F(WindowTest, IdleViewerUsesLittleProcessorTime)
{
    viewer->Start();
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    ASSERT_EQ(viewer->WaitForReports(1).size(), 1u);

    // User and system time of all the viewer's threads, in clock ticks.
    auto processorTicks = [this]() {
        const std::string stat = ReadFile("/proc/" + std::to_string(viewer->pid()) + "/stat");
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
    EXPECT_EQ(ReadReports(viewer->LogPath()).size(), 1u) << "an idle viewer renders nothing";

    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
}

TEST_F(WindowTest, WithoutADisplayEndsWithAMessage)
{
    ViewerLaunch launch;
    launch.withDisplay = false;
    viewer->Start(launch);
    EXPECT_EQ(viewer->WaitForExit(), 1);
    const std::string prefix = "brelvane: cannot open a 1024x768 window: ";
    const std::string err = viewer->Stderr();
    EXPECT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_GT(err.size(), prefix.size() + 1) << "the message gives the reason";
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(viewer->Stdout(), "");
    EXPECT_EQ(ReadReports(viewer->LogPath()).size(), 0u);
}
