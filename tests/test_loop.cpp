// The main loop in-process, on SDL's dummy driver: reports, batching, quitting and the notification.
#include <regex>

#include "support.h"

using LoopTest = ViewerTest;

// The quit event is queued before the loop starts, yet one full report is expected: the loop
// finishes its first render before it acts on waiting events.
TEST_F(LoopTest, FirstReportNamesTheStartView)
{
    LoopState state;
    Push(QuitEvent());
    RunMainLoop(state);

    const std::string log = ReadFile("Brelvane.log");
    // The header: the title, with the build's version, and the time of the start.
    const std::string title = "Brelvane with Kestova v" BRELVANE_VERSION;
    EXPECT_EQ(log.compare(0, title.size(), title), 0) << log;
    // The length is checked first because substr throws when its start lies past the end of the
    // string, as it would with an empty or cut-off log.
    EXPECT_TRUE(
        log.size() >= title.size() &&
        std::regex_search(log.substr(title.size()), std::regex("^ - \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
        << log;
    const std::vector<Report> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 1u) << log;
    EXPECT_EQ(TextBesideReports("Brelvane.log"), "") << log;
    ExpectReport(reports[0], "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectStartCounts(reports[0]);
    EXPECT_EQ(escapedPixels, 0);  // reset for the next render
}

TEST_F(LoopTest, ReportOfAnImageWithoutEscapesGivesTheWholeImageToTheSet)
{
    // A window 0.2 wide and 0.15 high, centred on the origin. Its corners lie 0.125 from 0, inside
    // the disc of radius 0.25 that belongs wholly to the Mandelbrot set, so no pixel can escape.
    viewWindow = DeriveView(-0.1, -0.075, 0.2);
    RunRenderCycle(LoopState{});
    const std::vector<Report> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 1u) << ReadFile("Brelvane.log");
    EXPECT_EQ(reports[0].window, "(-0.100,0.075i)(0.100,-0.075i)");
    EXPECT_EQ(reports[0].iterations, 1000);
    // 1024 * 768, every pixel of the image.
    EXPECT_EQ(reports[0].inSet, 786432);
    EXPECT_EQ(reports[0].inSetPercent, "100.00");
    EXPECT_EQ(reports[0].escaped, 0);
    EXPECT_EQ(reports[0].escapedPercent, "0.00");
}

TEST_F(LoopTest, ChangesQueuedDuringARenderGiveOneRender)
{
    LoopState state;
    for (int i = 0; i < 3; ++i) Push(KeyEvent(SDL_KEYDOWN, SDLK_i));  // waiting while the first render runs
    {
        QuitAfterReports quit(2);
        RunMainLoop(state);
    }
    const std::vector<Report> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 2u) << ReadFile("Brelvane.log");
    EXPECT_EQ(reports[0].iterations, 1000);
    // Each key press adds 100, so 1000 becomes 1300 in one step. A render per key would have put
    // 1100 in the second report.
    EXPECT_EQ(reports[1].iterations, 1300);
}

TEST_F(LoopTest, QuittingWinsOverAPendingRedraw)
{
    struct {
        const char* what;
        SDL_Event first, second;
    } cases[] = {
        {"a change, then the window closed", KeyEvent(SDL_KEYDOWN, SDLK_i), QuitEvent()},
        {"Escape, then a change: the change is still handled", KeyEvent(SDL_KEYDOWN, SDLK_ESCAPE),
         KeyEvent(SDL_KEYDOWN, SDLK_i)},
    };
    for (const auto& batch : cases) {
        SCOPED_TRACE(batch.what);
        // Starts the log afresh, so that the count below covers this case's reports alone.
        ILogSystem.Init("Brelvane.log", 2, 2, "test", nullptr, nullptr, nullptr);
        // The case before left this at 1100.
        maxIterations = 1000;
        LoopState state;
        Push(batch.first);
        Push(batch.second);
        RunMainLoop(state);
        EXPECT_EQ(ReportsInLog().size(), 1u);
        EXPECT_EQ(maxIterations, 1100);
        // The change was taken in but never drawn: the redraw is still owed when the loop ends,
        // which is why there is only one report.
        EXPECT_TRUE(state.redrawPending);
    }
}

TEST_F(LoopTest, NotificationBringsTheFinishedImageToTheScreen)
{
    SDL_Surface* screen = Kestova.screen;
    const int x = 0, y = imageHeight - 1;  // in the rows no presentation reaches
    const Uint32 black = SDL_MapRGB(screen->format, 0, 0, 0);
    RenderFractal(1, 5);
    // Both conditions must hold first: were the two surfaces already alike here, the comparisons
    // below would prove nothing.
    ASSERT_NE(PixelAt(offscreenSurface, x, y), black);
    ASSERT_EQ(PixelAt(screen, x, y), black);

    LoopState state;
    SDL_Event notification = {};
    notification.user.type = KESTOVA_NOTIFYEVENT;
    // Only code 1 brings the image over; its neighbours and a negative code must leave the screen
    // alone.
    for (int code : {0, 2, -1}) {
        notification.user.code = code;
        DispatchEvent(notification, state);
        EXPECT_EQ(PixelAt(screen, x, y), black) << "code " << code;
    }
    notification.user.code = 1;
    DispatchEvent(notification, state);
    EXPECT_EQ(PixelAt(screen, x, y), PixelAt(offscreenSurface, x, y));
}

TEST_F(LoopTest, LibraryNotifiesAfterARender)
{
    LoopState state;
    {
        QuitAfterReports quit(1);
        RunMainLoop(state);
    }
    SDL_Surface* screen = Kestova.screen;
    // The test pushes no notification itself, and presentation during a render stops short of this
    // bottom row, so matching pixels show that the library sent one and the loop handled it.
    EXPECT_EQ(PixelAt(screen, 0, imageHeight - 1), PixelAt(offscreenSurface, 0, imageHeight - 1));
    EXPECT_EQ(PixelAt(screen, imageWidth - 1, imageHeight - 1),
              PixelAt(offscreenSurface, imageWidth - 1, imageHeight - 1));
}
