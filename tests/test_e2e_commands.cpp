// The user's commands end to end: real key presses and clicks on the viewer's window, each followed
// by the report it must produce. Every input waits for the report of the one before, so the number
// of renders is known; a key that changes nothing must add no report.
#include "e2e_support.h"

class CommandsTest : public EndToEndTest {
  protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        viewer->Start();
        ASSERT_NE(viewer->WaitForWindow(), 0u);
        const Report first = viewer->NextReport();
        ExpectReport(first, "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    }

    // Presses the keys; first, on their own, keys that must change nothing. Had those rendered,
    // their report would come before the one awaited next.
    void Press(const std::string& keys, const std::string& noChangeKeys = "")
    {
        if (!noChangeKeys.empty()) viewer->Keys(noChangeKeys);
        viewer->Keys(keys);
    }

    // Escape ends the viewer with status 0, and it rendered exactly the reports taken.
    void Quit()
    {
        viewer->Keys("Escape");
        EXPECT_EQ(viewer->WaitForExit(), 0);
        EXPECT_EQ(ReadReports(viewer->LogPath()).size(), viewer->reportsTaken) << viewer->Log();
        EXPECT_EQ(viewer->Stdout(), "");
    }
};

TEST_F(CommandsTest, ArrowsWalkTheColormapsAndStopAtTheEnds)
{
    struct Step {
        const char* noChangeKeys;  // pressed first: the selection is already at that end
        const char* keys;
        bool oneBatch;  // all the keys reach the viewer together, and give one render
        const char* colormap;
    };
    const Step steps[] = {
        {"", "Right", false, "Fire"},
        {"", "Right", false, "Earth"},
        {"Right", "Left", false, "Fire"},
        // Six to the left, the last one past the end. Up changes nothing here, and keeps apart
        // the presses of Left, which SDL would merge if a busy X server stamped them alike.
        {"", "Left Up Left Up Left Up Left Up Left Up Left", true, "Default"},
        {"Left", "Right", false, "Red plasma"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.noChangeKeys) + " / " + step.keys);
        if (step.oneBatch) viewer->Freeze();
        Press(step.keys, step.noChangeKeys);
        if (step.oneBatch) viewer->Thaw();
        ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", step.colormap, startWindowText, 1000);
    }
    Quit();
}

TEST_F(CommandsTest, UpAndDownSwitchTheRendererAndIAndOChangeTheLimit)
{
    struct Step {
        const char* noChangeKeys;
        const char* keys;
        const char* fractal;
        int iterations;
    };
    const Step steps[] = {
        {"Up", "Down", "Mandelbrot", 1000},   {"Down", "Up", "Mandelbrot-OpenMP", 1000},
        {"", "i", "Mandelbrot-OpenMP", 1100}, {"", "o", "Mandelbrot-OpenMP", 1000},
        {"", "o", "Mandelbrot-OpenMP", 1000},  // at the floor, and still a render
    };
    std::vector<Report> reports;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.noChangeKeys) + " / " + step.keys);
        Press(step.keys, step.noChangeKeys);
        reports.push_back(viewer->NextReport());
        ExpectReport(reports.back(), step.fractal, "Plasma", startWindowText, step.iterations);
    }
    // Both renderers find the same pixels of the set.
    EXPECT_EQ(reports[0].escaped, startEscaped);
    EXPECT_EQ(reports[1].escaped, startEscaped);
    Quit();
}

TEST_F(CommandsTest, ClicksRecentreAndZoomAndSpaceRestoresTheStartView)
{
    viewer->Freeze();
    Press("Right i");
    viewer->Thaw();
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Fire", startWindowText, 1100);

    // Half a window to the left; clicks leave the limit alone.
    viewer->Click(1, 0, 384);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Fire", "(-3.800,1.200i)(-0.600,-1.200i)", 1100);

    // Off the centre on both axes, where a swapped or flipped coordinate shows.
    RecentreView(0, 384);
    ZoomView(700, 100);
    viewer->Click(3, 700, 100);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Fire", WindowText(viewWindow), 1100);

    // The middle button and a wheel step do nothing.
    viewer->Click(2, 300, 300);
    viewer->Click(4, 300, 300);
    Press("space");
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Fire", startWindowText, 1000);

    // Toward the origin, not toward the window's centre.
    viewer->Click(3, 512, 384);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Fire", "(-1.980,1.080i)(0.900,-1.080i)", 1000);
    ResetView();
    ZoomView(512, 384);
    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(5)), "");  // "Fire"

    Quit();
}

// A window manager may enlarge the window; SDL then scales the image into it and adds black bars.
// 1280x1024 shows it as 1280x960, between bars 32 pixels high.
TEST_F(CommandsTest, InAnEnlargedWindowAClickInABarDoesNothingAndClicksOnTheImageStillWork)
{
    ASSERT_EQ(viewer->X("windowsize " + std::to_string(viewer->window()) + " 1280 1024"), 0);
    // Once the server reports the new size, the viewer hears of it before any click that follows.
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    for (std::string geometry; geometry.find("Geometry: 1280x1024\n") == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << geometry;
        viewer->X("getwindowgeometry " + std::to_string(viewer->window()), &geometry);
    }

    // Above the image: had it rendered, its report would come before the one of I.
    viewer->Click(1, 640, 10);
    Press("i");
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Plasma", startWindowText, 1100);

    // The window's centre is the image's centre, and a quarter of the way in on both axes of the
    // image is (256, 192) of it.
    viewer->Click(1, 640, 512);
    RecentreView(512, 384);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Plasma", WindowText(viewWindow), 1100);
    viewer->Click(1, 320, 32 + 240);
    RecentreView(256, 192);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Plasma", WindowText(viewWindow), 1100);
    Quit();
}
