// The clocks the library reads, each through a seam of the linker's (--wrap): SDL's ticks, which
// the tests set anywhere, across 2^31 ms (24.8 days) and 2^32 ms (49.7 days) included, and the
// calendar's time in the log's header.
#include <climits>

#include "support.h"

// ---------------------------------------------------------------------------------------------
// The seams

// What SDL_GetTicks gives the program's own code; it moves only when a test moves it. SDL's calls
// within itself still read SDL's own clock.
static Uint32 ticks = 0;

extern "C" Uint32 __wrap_SDL_GetTicks()
{
    return ticks;
}

// While set, localtime finds no calendar time for the clock, as it does for a time beyond the
// years an int holds.
static bool calendarFails = false;

extern "C" struct tm* __real_localtime(const time_t* time);

extern "C" struct tm* __wrap_localtime(const time_t* time)
{
    if (calendarFails) {
        errno = EOVERFLOW;
        return nullptr;
    }
    return __real_localtime(time);
}

// ---------------------------------------------------------------------------------------------
// The clock

// Where SDL's clock stands when the library's starts, and what the library's reads then. Each
// start is 2.5 s before a wrap: of SDL's clock, or of the library's own past INT_MAX.
struct ClockStart {
    const char* what;
    Uint32 ticks;
    int startMs;  // what ITimeSystem->Init is given
};

static const ClockStart clockStarts[] = {
    {"SDL's clock passes 2^31 ms", 0x80000000u - 2500, 0},
    {"SDL's clock passes 2^32 ms and starts again", 0u - 2500, 0},
    {"a clock started at an odd time as SDL's passes 2^31 ms", 0x80000000u - 2500, 123456},
    {"the library's clock passes INT_MAX", 1000, INT_MAX - 2499},
};

TEST(Clock, ReadsTheTimeSinceItsStartAndTheSpanOfTwoReadingsAcrossEveryWrap)
{
    for (const ClockStart& c : clockStarts) {
        SCOPED_TRACE(c.what);
        ticks = c.ticks;
        ITimeSystem->Init(c.startMs);
        const int start = ITimeSystem->GetTimeNow();
        EXPECT_EQ(start, c.startMs);
        for (int later : {1, 2499, 2500, 2501, 5000, 86400000}) {
            ticks = c.ticks + Uint32(later);
            const int now = ITimeSystem->GetTimeNow();
            EXPECT_EQ(GetTimeBetween(start, now), later);
            // Where the reading fits in an int it is the time itself; past INT_MAX it wraps.
            if (c.startMs <= INT_MAX - later) {
                EXPECT_EQ(now, c.startMs + later);
            }
        }
    }
}

// The render cycle reads the clock before and after a render, and its report says how long it
// took. Each row moves SDL's clock on by a millisecond, across the wrap, for a render of 0.77 s.
class RenderAcrossTheWrapTest : public ViewerTest {
  protected:
    static void MoveTheClockOn()
    {
        ++ticks;
        TakeInputDuringRender();
    }
};

TEST_F(RenderAcrossTheWrapTest, ReportsTheRendersOwnTime)
{
    viewWindow = DeriveView(10.0, 10.0, 1.0);  // every pixel escapes at once: a render of milliseconds
    betweenRowsHook = MoveTheClockOn;
    for (const ClockStart& c : clockStarts) {
        for (int fractal = 0; fractal < fractalCount; ++fractal) {
            SCOPED_TRACE(std::string(c.what) + ", " + fractalNames[fractal].name);
            ticks = c.ticks;
            ITimeSystem->Init(c.startMs);
            ticks += 2200;  // the render passes the moment the clock wraps
            const size_t before = ReportsInLog().size();
            LoopState state;
            state.fractalIndex = fractal;
            RunRenderCycle(state);
            const std::vector<Report> reports = ReportsInLog();
            ASSERT_EQ(reports.size(), before + 1);
            EXPECT_EQ(reports.back().seconds, "0.77");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The log's date

using LogDateTest = ScratchDirTest;

TEST_F(LogDateTest, HeaderSaysTheDateIsUnknownWhenTheCalendarHasNone)
{
    calendarFails = true;
    {
        Kestova_ILogSystem log;
        log.Init("Brelvane.log", 2, 2, "Title", "one", nullptr, nullptr);
        log.Msg(2, "\n  a message\n");
    }
    calendarFails = false;
    EXPECT_EQ(ReadFile("Brelvane.log"), "Title - date unknown - one\n\n  a message\n");
}
