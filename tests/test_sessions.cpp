// Random sessions: thousands of batches of events through the dispatch, each checked against what
// its commands should do; and a deep zoom, far past what double precision can tell apart.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "command_model.h"
#include "random_events.h"
#include "support.h"

// ---------------------------------------------------------------------------------------------
// Randomised sessions: thousands of batches through the dispatch, checked after each one

using SessionTest = ViewerTest;

// The weights are tables, laid out by hand.
// clang-format off

static const Mix everything = {
    .name = "everything",
    .kinds = {.tableKey = 30, .otherKey = 10, .keyRelease = 10, .buttonPress = 15, .buttonRelease = 5,
              .motion = 10, .notification = 5, .unknownType = 10, .windowClose = 1},
    .keys = {.escape = 1, .left = 4, .right = 4, .down = 3, .up = 3, .i = 3, .o = 3, .space = 1},
    .buttons = {.left = 4, .right = 4, .other = 2},
    .outsidePercent = 20,
};

static const Mix zoomingIn = {
    .name = "zooming in, never resetting",
    .kinds = {.tableKey = 5, .otherKey = 5, .keyRelease = 5, .buttonPress = 40, .buttonRelease = 5,
              .motion = 5, .notification = 2, .unknownType = 5, .windowClose = 0},
    .keys = {.escape = 0, .left = 2, .right = 2, .down = 2, .up = 2, .i = 1, .o = 1, .space = 0},
    .buttons = {.left = 1, .right = 10, .other = 1},
    .outsidePercent = 5,
};

static const Mix wanderingOff = {
    .name = "wandering off the window",
    .kinds = {.tableKey = 5, .otherKey = 5, .keyRelease = 5, .buttonPress = 40, .buttonRelease = 5,
              .motion = 10, .notification = 2, .unknownType = 5, .windowClose = 0},
    .keys = {.escape = 0, .left = 1, .right = 1, .down = 1, .up = 1, .i = 1, .o = 1, .space = 0},
    .buttons = {.left = 10, .right = 3, .other = 1},
    .outsidePercent = 60,
};

// Its sessions start near the cap, so that the I key reaches it.
static const Mix raisingToTheCap = {
    .name = "raising the limit to the cap",
    .kinds = {.tableKey = 40, .otherKey = 5, .keyRelease = 5, .buttonPress = 5, .buttonRelease = 5,
              .motion = 5, .notification = 2, .unknownType = 5, .windowClose = 0},
    .keys = {.escape = 1, .left = 1, .right = 1, .down = 1, .up = 1, .i = 20, .o = 5, .space = 0},
    .buttons = {.left = 1, .right = 1, .other = 1},
    .outsidePercent = 20,
};

// clang-format on

static const Mix* const sessionMixes[] = {&everything, &zoomingIn, &wanderingOff, &raisingToTheCap};

static const int sessionCount = 16;
static const int batchesPerSession = 250;
static const int largestBatch = 24;

// The sessions' seeds start here, one more for each session; BRELVANE_TEST_SEED replays another.
static unsigned FirstSeed()
{
    const char* chosen = getenv("BRELVANE_TEST_SEED");
    return chosen && *chosen ? unsigned(strtoul(chosen, nullptr, 0)) : 1000003u;
}

TEST_F(SessionTest, EveryBatchKeepsTheBoundsTheViewAndRendersExactlyWhenItChangedSomething)
{
    const unsigned firstSeed = FirstSeed();
    const ViewWindow startView = viewWindow;
    for (int session = 0; session < sessionCount; ++session) {
        const unsigned seed = firstSeed + unsigned(session);
        const Mix& mix = *sessionMixes[session % std::size(sessionMixes)];
        SCOPED_TRACE("seed " + std::to_string(seed) + " (session " + std::to_string(session) + ", " + mix.name +
                     "); replay the sessions with BRELVANE_TEST_SEED=" + std::to_string(firstSeed));
        std::mt19937 random(seed);
        ResetView();
        LoopState state;
        state.fractalIndex = Uniform(random, 0, fractalCount - 1);
        state.colormapIndex = Uniform(random, 0, colormapCount - 1);
        maxIterations = &mix == &raisingToTheCap ? iterationCeiling - iterationStep * Uniform(random, 0, 30)
                                                 : iterationStep * Uniform(random, 10, 1000);

        for (int batch = 0; batch < batchesPerSession; ++batch) {
            auto where = [batch] {
                return "batch " + std::to_string(batch);
            };
            const LoopState stateBefore = state;
            const ViewWindow viewBefore = viewWindow;
            const int limitBefore = maxIterations;
            Expected m = {state.fractalIndex, state.colormapIndex, maxIterations};
            state.redrawPending = false;  // as the render cycle leaves it
            state.quitRequested = false;  // the session goes on, as if the user had thought better of it

            const int size = Uniform(random, 0, largestBatch);
            for (int i = 0; i < size; ++i) {
                const SDL_Event event = RandomEvent(random, mix);
                const ViewWindow before = viewWindow;
                const ViewEffect effect = Expect(event, m);
                DispatchEvent(event, state);
                const std::string fault = ViewFault(before, viewWindow, effect, startView);
                ASSERT_TRUE(fault.empty()) << where() << ", event " << i << ": " << fault;
            }

            EXPECT_EQ(BoundsFault(state), "") << where();
            EXPECT_EQ(state.fractalIndex, m.fractalIndex) << where();
            EXPECT_EQ(state.colormapIndex, m.colormapIndex) << where();
            EXPECT_EQ(maxIterations, m.maxIterations) << where();
            EXPECT_EQ(state.quitRequested, m.quit) << where();
            EXPECT_EQ(state.redrawPending, m.redraw)
                << where() << ": a render is due exactly when a command asked for one";
            const bool changed = state.fractalIndex != stateBefore.fractalIndex ||
                                 state.colormapIndex != stateBefore.colormapIndex || maxIterations != limitBefore ||
                                 !SameView(viewWindow, viewBefore);
            if (changed) {
                EXPECT_TRUE(state.redrawPending) << where() << ": a change that no render would show";
            }
            if (HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Deep zoom: 2,000 right clicks, far past what double precision can tell apart

using DeepZoomTest = ViewerTest;

// A colour no colormap gives, painted over the image before a render: deep views are inside the
// set, so every image is black, and a pixel the render missed would otherwise keep the last one's.
static const Colour unpainted = {1, 2, 3};

// The image is one the colormap could have drawn from the view: every pixel has a colour of some
// count, and a grid of pixels has exactly the colour of its own count.
static void ExpectImageOfTheView(int colormapIndex)
{
    const SDL_PixelFormat* format = offscreenSurface->format;
    auto pixelOf = [format](Colour c) {
        return SDL_MapRGB(const_cast<SDL_PixelFormat*>(format), c.r, c.g, c.b);
    };
    std::vector<Uint32> palette;
    for (int k = 0; k <= maxIterations; ++k) palette.push_back(pixelOf(ColourOf(k, colormapIndex)));
    std::sort(palette.begin(), palette.end());
    ASSERT_FALSE(std::binary_search(palette.begin(), palette.end(), pixelOf(unpainted)));
    for (int row = 0; row < imageHeight; ++row)
        for (int col = 0; col < imageWidth; ++col)
            ASSERT_TRUE(std::binary_search(palette.begin(), palette.end(), PixelAt(offscreenSurface, col, row)))
                << "pixel (" << col << ", " << row << ") has no colour of any count";
    for (int row = 0; row < imageHeight; row += 17)
        for (int col = 0; col < imageWidth; col += 13)
            ASSERT_EQ(PixelAt(offscreenSurface, col, row), pixelOf(ColourOf(IteratePixel(col, row), colormapIndex)))
                << "pixel (" << col << ", " << row << ")";
}

TEST_F(DeepZoomTest, ZoomingUntilPrecisionRunsOutKeepsTheViewSoundAndTheImagesTrue)
{
    // Deep views lie inside the set, where every pixel runs to the limit: a low limit keeps the
    // renders quick. It plays no part in how the view shrinks.
    maxIterations = 100;
    const ViewWindow startView = viewWindow;
    std::mt19937 random(20240614);
    LoopState state;
    // The zoom scales the view toward the origin, so the view shrinks along with its distance from
    // it and keeps its relative precision: after 2,000 clicks the spans are near 1e-91 and the edges
    // still far apart in the last place. Precision runs out only among the subnormal numbers, some
    // 6,700 clicks in, and the pixel steps reach 0 a few hundred clicks later. The clicks go on until
    // both have happened, with a render at each.
    const int lastClick = 7500;
    bool subnormalRendered = false, flatRendered = false;
    int renders = 0;
    for (int click = 1; click <= lastClick; ++click) {
        Uint16 x = Uint16(Uniform(random, 0, imageWidth - 1)), y = Uint16(Uniform(random, 0, imageHeight - 1));
        if (click % 7 == 0) x = Uint16(Uniform(random, 0, 1) * (imageWidth - 1));  // the window's edges too
        if (click % 11 == 0) y = Uint16(Uniform(random, 0, 1) * (imageHeight - 1));
        const ViewWindow before = viewWindow;
        state.redrawPending = false;
        HandleMouseButton(SDL_BUTTON_RIGHT, x, y, state);
        const std::string fault = ViewFault(before, viewWindow, ViewEffect::zoom, startView);
        ASSERT_TRUE(fault.empty() && state.redrawPending)
            << "click " << click << " at (" << x << ", " << y << "): " << fault;

        bool render = click <= 2000 && click % 100 == 0;
        if (!subnormalRendered && viewWindow.xMax - viewWindow.xMin < std::numeric_limits<double>::min())
            render = subnormalRendered = true;
        if (!flatRendered && viewWindow.xStep == 0.0) render = flatRendered = true;
        if (!render && click < lastClick) continue;
        ++renders;
        state.fractalIndex = renders % fractalCount;  // the serial and the row-parallel renderer in turn
        state.colormapIndex = renders % colormapCount;
        SCOPED_TRACE("render " + std::to_string(renders) + ", " + Describe(viewWindow));
        SDL_FillRect(offscreenSurface, nullptr,
                     SDL_MapRGB(offscreenSurface->format, unpainted.r, unpainted.g, unpainted.b));
        RunRenderCycle(state);
        ExpectImageOfTheView(state.colormapIndex);
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_TRUE(subnormalRendered && flatRendered) << "the zooms never reached the limits of double precision";
    EXPECT_EQ(viewWindow.xStep, 0.0) << Describe(viewWindow);
    EXPECT_EQ(viewWindow.yStep, 0.0) << Describe(viewWindow);

    // Every report whole, its corners numbers with three decimals, and nothing else in the log.
    std::string log = ReadFile("Brelvane.log");
    EXPECT_EQ(TextBesideReports("Brelvane.log"), "");
    const std::vector<Report> reports = ReadReports("Brelvane.log");
    ASSERT_EQ(reports.size(), size_t(renders));
    for (size_t i = 0; i < reports.size(); ++i) {
        const Report& report = reports[i];
        SCOPED_TRACE(report.text);
        const size_t render = i + 1;
        EXPECT_EQ(report.fractal, fractalNames[render % fractalCount].name);
        EXPECT_EQ(report.colormap, colormapNames[render % colormapCount].name);
        EXPECT_EQ(report.iterations, 100);
        EXPECT_EQ(report.inSet + report.escaped, imageWidth * imageHeight);
        char percentages[64];
        snprintf(percentages, sizeof percentages, "%.2f %.2f", report.inSet * 100.0 / (imageWidth * imageHeight),
                 report.escaped * 100.0 / (imageWidth * imageHeight));
        EXPECT_EQ(report.inSetPercent + " " + report.escapedPercent, percentages);
    }
    for (char& c : log) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find("nan"), std::string::npos) << log;
    EXPECT_EQ(log.find("inf"), std::string::npos) << log;
}
