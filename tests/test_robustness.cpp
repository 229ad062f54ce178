// Whatever a person at the keyboard and mouse does: storms of events, long random sessions, zooming
// past what double precision can tell apart, and a start-up, render and shutdown that leaks nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support.h"

// ---------------------------------------------------------------------------------------------
// Events, as a user and the window system can produce them

// What a random event may be. Every kind is one a real session can deliver, or close to it: the
// unknown types stand for whatever else SDL passes through.
enum EventKind {
    tableKey,       // a key of the command table
    otherKey,       // any other key, with any modifiers
    keyRelease,     // a release of any key, the table's included
    buttonPress,    // any button, anywhere
    buttonRelease,  // any button, anywhere
    motion,         // the pointer moving, anywhere
    notification,   // the library's notification, with any code
    unknownType,    // an event type the viewer does not handle, with random contents
    windowClose,    // SDL_QUIT
    kindCount
};

// The weights of one kind of session: how often each event comes up.
struct Mix {
    const char* name;
    int kinds[kindCount];  // by EventKind
    int keys[8];           // Escape, Left, Right, Down, Up, I, O, Space
    int buttons[3];        // left, right, any other
    int outsidePercent;    // share of pointer positions outside the image
};

static const SDLKey tableKeys[8] = {SDLK_ESCAPE, SDLK_LEFT, SDLK_RIGHT, SDLK_DOWN, SDLK_UP, SDLK_i, SDLK_o, SDLK_SPACE};

static int Pick(std::mt19937& random, const int* weights, int count)
{
    return std::discrete_distribution<int>(weights, weights + count)(random);
}

static int Uniform(std::mt19937& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

static bool IsTableKey(int sym)
{
    for (SDLKey key : tableKeys)
        if (sym == key) return true;
    return false;
}

// A pointer position inside the window, or anywhere else a 16-bit coordinate reaches.
static void Position(std::mt19937& random, const Mix& mix, Uint16* x, Uint16* y)
{
    *x = Uint16(Uniform(random, 0, imageWidth - 1));
    *y = Uint16(Uniform(random, 0, imageHeight - 1));
    if (Uniform(random, 0, 99) >= mix.outsidePercent) return;
    switch (Uniform(random, 0, 2)) {
    case 0: *x = Uint16(Uniform(random, imageWidth, 65535)); break;
    case 1: *y = Uint16(Uniform(random, imageHeight, 65535)); break;
    default: *x = 65535, *y = 65535; break;
    }
}

static SDL_Event RandomEvent(std::mt19937& random, const Mix& mix)
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    const int kind = Pick(random, mix.kinds, kindCount);
    switch (kind) {
    case tableKey:
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = tableKeys[Pick(random, mix.keys, 8)];
        event.key.keysym.mod = SDLMod(Uniform(random, 0, 0xffff));  // modifiers are not looked at
        break;
    case otherKey: {
        int sym;
        do sym = Uniform(random, 0, SDLK_LAST - 1);
        while (IsTableKey(sym));
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = SDLKey(sym);
        event.key.keysym.mod = SDLMod(Uniform(random, 0, 0xffff));
        break;
    }
    case keyRelease:
        event.type = SDL_KEYUP;
        event.key.keysym.sym =
            Uniform(random, 0, 1) ? tableKeys[Uniform(random, 0, 7)] : SDLKey(Uniform(random, 0, SDLK_LAST - 1));
        break;
    case buttonPress:
    case buttonRelease: {
        static const Uint8 otherButtons[] = {0,  SDL_BUTTON_MIDDLE, SDL_BUTTON_WHEELUP, SDL_BUTTON_WHEELDOWN, 6, 7, 8,
                                             255};
        const int which = Pick(random, mix.buttons, 3);
        event.type = kind == buttonPress ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.button = which == 0   ? SDL_BUTTON_LEFT
                              : which == 1 ? SDL_BUTTON_RIGHT
                                           : otherButtons[Uniform(random, 0, 7)];
        event.button.state = kind == buttonPress ? SDL_PRESSED : SDL_RELEASED;
        Position(random, mix, &event.button.x, &event.button.y);
        break;
    }
    case motion:
        event.type = SDL_MOUSEMOTION;
        Position(random, mix, &event.motion.x, &event.motion.y);
        event.motion.state = Uint8(Uniform(random, 0, 255));
        break;
    case notification: {
        static const int codes[] = {1, 1, 0, 2, -1, 30, 2147483647, -2147483647 - 1};
        event.user.type = KESTOVA_NOTIFYEVENT;
        event.user.code = codes[Uniform(random, 0, 7)];
        break;
    }
    case unknownType: {
        Uint8* bytes = reinterpret_cast<Uint8*>(&event);
        for (size_t i = 0; i < sizeof event; ++i) bytes[i] = Uint8(Uniform(random, 0, 255));
        do event.type = Uint8(Uniform(random, 0, 255));
        while (event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_QUIT ||
               event.type == KESTOVA_NOTIFYEVENT);
        break;
    }
    default: event.type = SDL_QUIT; break;
    }
    return event;
}

static SDL_Event KeyDown(SDLKey key)
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    return event;
}

static SDL_Event Click(Uint8 button, Uint16 x, Uint16 y)
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = SDL_MOUSEBUTTONDOWN;
    event.button.button = button;
    event.button.x = x;
    event.button.y = y;
    return event;
}

// ---------------------------------------------------------------------------------------------
// What the commands should do, worked out apart from them

enum class ViewEffect { none, recentre, zoom, reset };

struct Expected {
    int fractalIndex, colormapIndex, maxIterations;
    bool quit = false;
    bool redraw = false;  // some event of the batch asked for a render
};

// Applies one event to the expectation; tells what it should do to the view.
static ViewEffect Expect(const SDL_Event& event, Expected& m)
{
    if (event.type == SDL_QUIT) m.quit = true;
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        if (event.button.button != SDL_BUTTON_LEFT && event.button.button != SDL_BUTTON_RIGHT) return ViewEffect::none;
        // Off the image, as in the bars around an enlarged window, a press does nothing.
        if (event.button.x >= imageWidth || event.button.y >= imageHeight) return ViewEffect::none;
        m.redraw = true;
        return event.button.button == SDL_BUTTON_LEFT ? ViewEffect::recentre : ViewEffect::zoom;
    }
    if (event.type != SDL_KEYDOWN) return ViewEffect::none;
    auto step = [&m](int& index, int delta, int count) {
        if (index + delta < 0 || index + delta >= count) return;
        index += delta;
        m.redraw = true;
    };
    switch (event.key.keysym.sym) {
    case SDLK_ESCAPE: m.quit = true; break;
    case SDLK_LEFT: step(m.colormapIndex, -1, 7); break;
    case SDLK_RIGHT: step(m.colormapIndex, +1, 7); break;
    case SDLK_DOWN: step(m.fractalIndex, -1, 2); break;
    case SDLK_UP: step(m.fractalIndex, +1, 2); break;
    case SDLK_i:
        m.maxIterations = int(std::min<long long>(m.maxIterations + 100LL, iterationCeiling));
        m.redraw = true;
        break;
    case SDLK_o:
        m.maxIterations = std::max(m.maxIterations - 100, 1000);
        m.redraw = true;
        break;
    case SDLK_SPACE:
        m.maxIterations = 1000;
        m.redraw = true;
        return ViewEffect::reset;
    default: break;
    }
    return ViewEffect::none;
}

// ---------------------------------------------------------------------------------------------
// Checks

static std::string Describe(const ViewWindow& v)
{
    char text[256];
    snprintf(text, sizeof text, "view x %.17g..%.17g y %.17g..%.17g steps %.17g %.17g", v.xMin, v.xMax, v.yMin, v.yMax,
             v.xStep, v.yStep);
    return text;
}

// The distance from |x| to the next double up: the finest difference double precision can show there.
static double Ulp(double x)
{
    x = std::fabs(x);
    return std::nextafter(x, INFINITY) - x;
}

// What is out of bounds in the loop's selections and the limit; empty when nothing is.
static std::string BoundsFault(const LoopState& state)
{
    if (state.colormapIndex < 0 || state.colormapIndex > 6)
        return "colormapIndex " + std::to_string(state.colormapIndex);
    if (state.fractalIndex < 0 || state.fractalIndex > 1) return "fractalIndex " + std::to_string(state.fractalIndex);
    if (maxIterations < 1000 || maxIterations > iterationCeiling || maxIterations % 100)
        return "maxIterations " + std::to_string(maxIterations);
    return "";
}

// What is wrong with the view after one command, given the view before it. A click keeps the real
// span, a zoom takes nine tenths of it, both up to a few units in the last place of the edges; the
// imaginary span is three quarters of the real one. Each pair of edges stays apart as long as its
// span is more than a few units in the last place of the edges, and never crosses, whatever the
// rounding. The checks run after every event, so they build no text unless they fail.
static const char* ViewFaultOf(const ViewWindow& before, const ViewWindow& after, ViewEffect effect,
                               const ViewWindow& startView)
{
    for (double value : {after.xMin, after.xMax, after.yMin, after.yMax, after.xStep, after.yStep})
        if (!std::isfinite(value)) return "an edge or a step is not a finite number";
    if (!(after.xMax >= after.xMin) || !(after.yMax >= after.yMin)) return "the edges crossed";
    if (!(after.xStep >= 0.0) || !(after.yStep >= 0.0)) return "a step is negative";
    switch (effect) {
    case ViewEffect::none:
        return SameView(before, after) ? nullptr : "the view moved, but only clicks and Space move it";
    case ViewEffect::reset: return SameView(after, startView) ? nullptr : "Space did not restore the start view";
    default: break;
    }
    const double spanBefore = before.xMax - before.xMin;
    const double intendedX = effect == ViewEffect::zoom ? 0.9 * spanBefore : spanBefore;
    const double magX =
        std::max({std::fabs(before.xMin), std::fabs(before.xMax), std::fabs(after.xMin), std::fabs(after.xMax)});
    const double magY =
        std::max({std::fabs(before.yMin), std::fabs(before.yMax), std::fabs(after.yMin), std::fabs(after.yMax)});
    const double spanX = after.xMax - after.xMin;
    const double spanY = after.yMax - after.yMin;
    const double epsilon = std::numeric_limits<double>::epsilon();

    if (!(std::fabs(spanX - intendedX) <= 4 * Ulp(magX) + 4 * epsilon * intendedX))
        return effect == ViewEffect::zoom ? "the zoom did not leave nine tenths of the real span"
                                          : "the click did not keep the real span";
    if (intendedX > 4 * Ulp(magX) && !(after.xMax > after.xMin))
        return "the real edges met while double precision could still tell them apart";
    if (!(std::fabs(spanY - 0.75 * spanX) <= 2 * (Ulp(magX) + Ulp(magY)) + 4 * epsilon * spanX))
        return "the imaginary span is not three quarters of the real one";
    if (0.75 * (spanX - Ulp(magX)) > 4 * Ulp(magY) && !(after.yMax > after.yMin))
        return "the imaginary edges met while double precision could still tell them apart";
    return nullptr;
}

// The same, with both views; empty when the view is sound.
static std::string ViewFault(const ViewWindow& before, const ViewWindow& after, ViewEffect effect,
                             const ViewWindow& startView)
{
    const char* fault = ViewFaultOf(before, after, effect, startView);
    if (!fault) return "";
    return std::string(fault) + "\n  before: " + Describe(before) + "\n  after:  " + Describe(after);
}

// ---------------------------------------------------------------------------------------------
// The real loop, ended from outside

// The reports of the log, each from the line break that opens it.
static std::vector<std::string> Reports()
{
    const std::string log = ReadFile("Brelvane.log");
    std::vector<std::string> reports;
    const std::string opening = "\n  Fractal '";
    for (size_t at = log.find(opening); at != std::string::npos;) {
        const size_t next = log.find(opening, at + 1);
        reports.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return reports;
}

// The report the state would give, but for its time.
static std::regex ReportOf(const LoopState& state, const ViewWindow& view, int limit)
{
    char window[256];
    snprintf(window, sizeof window, "(%.3f,%.3fi)(%.3f,%.3fi) with %d iterations.", view.xMin, view.yMax, view.xMax,
             view.yMin, limit);
    auto quote = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.()\\])"), "\\$&");
    };
    return std::regex("\n  Fractal '" + quote(fractalNames[state.fractalIndex]) + "' with '" +
                      quote(colormapNames[state.colormapIndex]) +
                      "' colormap calculated in \\d+\\.\\d\\d seconds\n"
                      "  Rendering a complex window of " +
                      quote(window) +
                      "\n"
                      "  Fractal pixels: \\d+\\(\\d+\\.\\d\\d%\\)\\. Non-fractal pixels: \\d+\\(\\d+\\.\\d\\d%\\)\n");
}

// ---------------------------------------------------------------------------------------------
// Event storms: 10,000 events in one batch, through the real loop

using StormTest = ViewerTest;

// Every kind of event; the table's keys but Escape, which would end the loop.
static const Mix changingMix = {
    "every kind of event, Escape and window close left out",
    {30, 15, 10, 15, 5, 10, 5, 10, 0},
    {0, 4, 4, 3, 3, 3, 3, 1},
    {4, 4, 3},
    30,
};

// Only what changes nothing with Earth and the row-parallel renderer selected: Right and Up at the
// ends of their tables, buttons other than left and right, and everything that is not a command.
static const Mix idleMix = {
    "nothing that changes anything", {20, 15, 10, 15, 10, 10, 5, 10, 0}, {0, 0, 1, 0, 1, 0, 0, 0}, {0, 0, 1}, 30,
};

// Every kind of event, Escape and window close included.
static const Mix quittingMix = {
    "every kind of event, Escape and window close included",
    {30, 15, 10, 15, 5, 10, 5, 10, 1},
    {1, 4, 4, 3, 3, 3, 3, 1},
    {4, 4, 3},
    30,
};

static const int stormSize = 10000;

static std::vector<SDL_Event> Storm(std::mt19937& random, const Mix& mix)
{
    std::vector<SDL_Event> events;
    for (int i = 0; i < stormSize; ++i) events.push_back(RandomEvent(random, mix));
    return events;
}

// Every key of the table that the mix allows was pressed, and every kind of event came up.
static void ExpectEveryKind(const std::vector<SDL_Event>& events, const Mix& mix)
{
    for (int key = 0; key < 8; ++key) {
        if (!mix.keys[key]) continue;
        int presses = 0;
        for (const SDL_Event& event : events)
            presses += event.type == SDL_KEYDOWN && event.key.keysym.sym == tableKeys[key];
        EXPECT_GT(presses, 0) << "key " << tableKeys[key];
    }
    std::set<Uint8> types;
    for (const SDL_Event& event : events) types.insert(event.type);
    const int handled[] = {SDL_KEYDOWN,       SDL_KEYUP,       SDL_MOUSEBUTTONDOWN,
                           SDL_MOUSEBUTTONUP, SDL_MOUSEMOTION, KESTOVA_NOTIFYEVENT};
    for (int type : handled) EXPECT_TRUE(types.count(Uint8(type))) << "type " << type;
    EXPECT_GT(types.size(), 100u) << "unknown types";
}

// What the loop should leave once it has handled the batch.
struct Outcome {
    LoopState state;
    ViewWindow view;
    int maxIterations;
};

// Dispatches the batch by hand, checking the view at every step against what each event should do,
// then puts the view and the limit back.
static Outcome Replay(const std::vector<SDL_Event>& events, LoopState state, const ViewWindow& startView)
{
    const ViewWindow savedView = viewWindow;
    const int savedLimit = maxIterations;
    Expected m = {state.fractalIndex, state.colormapIndex, maxIterations};
    state.redrawPending = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const ViewWindow before = viewWindow;
        const ViewEffect effect = Expect(events[i], m);
        DispatchEvent(events[i], state);
        const std::string fault = ViewFault(before, viewWindow, effect, startView);
        if (!fault.empty()) {
            ADD_FAILURE() << "event " << i << " of the batch: " << fault;
            break;
        }
    }
    EXPECT_EQ(state.fractalIndex, m.fractalIndex);
    EXPECT_EQ(state.colormapIndex, m.colormapIndex);
    EXPECT_EQ(maxIterations, m.maxIterations);
    EXPECT_EQ(state.quitRequested, m.quit);
    EXPECT_EQ(state.redrawPending, m.redraw);
    const Outcome outcome = {state, viewWindow, maxIterations};
    viewWindow = savedView;
    maxIterations = savedLimit;
    return outcome;
}

// Queues the batch behind the first render: the loop takes it in one go once that render is done.
static void QueueAll(const std::vector<SDL_Event>& events)
{
    for (const SDL_Event& event : events) Kestova.PushEvent(event);
}

TEST_F(StormTest, ABatchOfChangesGivesOneRenderOfTheFinalState)
{
    std::mt19937 random(20240611);
    std::vector<SDL_Event> events = Storm(random, changingMix);
    ExpectEveryKind(events, changingMix);
    // The batch ends near the start view with the row-parallel renderer, so that the render it
    // gives costs the same whatever came before.
    const SDL_Event ending[] = {KeyDown(SDLK_SPACE), KeyDown(SDLK_UP), Click(SDL_BUTTON_RIGHT, 700, 200),
                                Click(SDL_BUTTON_LEFT, 100, 600), Click(SDL_BUTTON_RIGHT, 512, 384)};
    std::copy(std::begin(ending), std::end(ending), events.end() - std::size(ending));
    const Outcome expected = Replay(events, LoopState{}, viewWindow);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(expected.state.redrawPending);

    LoopState state;
    QueueAll(events);
    {
        QuitAfterReports quit(2);
        RunMainLoop(state);
    }
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 2u) << "the start view's render, then one for the whole batch";
    EXPECT_TRUE(std::regex_match(reports[1], ReportOf(expected.state, expected.view, expected.maxIterations)))
        << reports[1];
    EXPECT_EQ(state.fractalIndex, expected.state.fractalIndex);
    EXPECT_EQ(state.colormapIndex, expected.state.colormapIndex);
    EXPECT_TRUE(SameView(viewWindow, expected.view)) << Describe(viewWindow) << "\n" << Describe(expected.view);
    EXPECT_EQ(maxIterations, expected.maxIterations);
    EXPECT_EQ(BoundsFault(state), "");
}

TEST_F(StormTest, ABatchThatChangesNothingGivesNoRender)
{
    std::mt19937 random(20240612);
    std::vector<SDL_Event> events = Storm(random, idleMix);
    ExpectEveryKind(events, idleMix);
    events.back() = Quit();  // the window closed once the batch had been handled
    LoopState state;
    state.colormapIndex = 6;
    const ViewWindow startView = viewWindow;
    const Outcome expected = Replay(events, state, startView);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(expected.state.redrawPending);

    QueueAll(events);
    RunMainLoop(state);
    EXPECT_EQ(Reports().size(), 1u) << "only the start view's render";
    EXPECT_FALSE(state.redrawPending) << "no render was due when the loop ended";
    EXPECT_EQ(state.fractalIndex, 1);
    EXPECT_EQ(state.colormapIndex, 6);
    EXPECT_EQ(maxIterations, 1000);
    EXPECT_TRUE(SameView(viewWindow, startView));
}

TEST_F(StormTest, EscapeAndCloseInABatchEndTheLoopOnceEveryEventIsHandled)
{
    std::mt19937 random(20240613);
    const std::vector<SDL_Event> events = Storm(random, quittingMix);
    ExpectEveryKind(events, quittingMix);
    const Outcome expected = Replay(events, LoopState{}, viewWindow);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(expected.state.quitRequested);

    LoopState state;
    QueueAll(events);
    RunMainLoop(state);
    EXPECT_EQ(Reports().size(), 1u) << "quitting wins over the batch's pending render";
    EXPECT_TRUE(state.redrawPending);
    EXPECT_EQ(state.fractalIndex, expected.state.fractalIndex);
    EXPECT_EQ(state.colormapIndex, expected.state.colormapIndex);
    EXPECT_TRUE(SameView(viewWindow, expected.view)) << "every event after the first Escape was still handled";
    EXPECT_EQ(maxIterations, expected.maxIterations);
    EXPECT_EQ(BoundsFault(state), "");
}

// ---------------------------------------------------------------------------------------------
// Randomised sessions: thousands of batches through the dispatch, checked after each one

using SessionTest = ViewerTest;

static const Mix sessionMixes[] = {
    {"everything", {30, 10, 10, 15, 5, 10, 5, 10, 1}, {1, 4, 4, 3, 3, 3, 3, 1}, {4, 4, 2}, 20},
    {"zooming in, never resetting", {5, 5, 5, 40, 5, 5, 2, 5, 0}, {0, 2, 2, 2, 2, 1, 1, 0}, {1, 10, 1}, 5},
    {"wandering off the window", {5, 5, 5, 40, 5, 10, 2, 5, 0}, {0, 1, 1, 1, 1, 1, 1, 0}, {10, 3, 1}, 60},
    {"raising the limit to the cap", {40, 5, 5, 5, 5, 5, 2, 5, 0}, {1, 1, 1, 1, 1, 20, 5, 0}, {1, 1, 1}, 20},
};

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
        const Mix& mix = sessionMixes[session % std::size(sessionMixes)];
        SCOPED_TRACE("seed " + std::to_string(seed) + " (session " + std::to_string(session) + ", " + mix.name +
                     "); replay the sessions with BRELVANE_TEST_SEED=" + std::to_string(firstSeed));
        std::mt19937 random(seed);
        ResetView();
        LoopState state;
        state.fractalIndex = Uniform(random, 0, 1);
        state.colormapIndex = Uniform(random, 0, 6);
        maxIterations = &mix == &sessionMixes[3] ? iterationCeiling - 100 * Uniform(random, 0, 30)
                                                 : 100 * Uniform(random, 10, 1000);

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

static const std::regex wellFormedReport(
    "\n  Fractal '(Mandelbrot|Mandelbrot-OpenMP)' with '[A-Za-z ]+' colormap calculated in \\d+\\.\\d\\d seconds\n"
    "  Rendering a complex window of "
    "\\((-?\\d+\\.\\d{3}),(-?\\d+\\.\\d{3})i\\)\\((-?\\d+\\.\\d{3}),(-?\\d+\\.\\d{3})i\\) "
    "with (\\d+) iterations\\.\n"
    "  Fractal pixels: (\\d+)\\((\\d+\\.\\d\\d)%\\)\\. Non-fractal pixels: (\\d+)\\((\\d+\\.\\d\\d)%\\)\n");

static Uint32 PixelOf(SDL_Surface* surface, int x, int y)
{
    return static_cast<Uint32*>(surface->pixels)[y * surface->pitch / 4 + x];
}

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
            ASSERT_TRUE(std::binary_search(palette.begin(), palette.end(), PixelOf(offscreenSurface, col, row)))
                << "pixel (" << col << ", " << row << ") has no colour of any count";
    for (int row = 0; row < imageHeight; row += 17)
        for (int col = 0; col < imageWidth; col += 13)
            ASSERT_EQ(PixelOf(offscreenSurface, col, row), pixelOf(ColourOf(IteratePixel(col, row), colormapIndex)))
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
        state.fractalIndex = renders % 2;  // the serial and the row-parallel renderer in turn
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

    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), size_t(renders));
    for (const std::string& report : reports) {
        SCOPED_TRACE(report);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(report, parts, wellFormedReport));
        EXPECT_EQ(std::stoi(parts[6]), 100);
        const int inSet = std::stoi(parts[7]), escaped = std::stoi(parts[9]);
        EXPECT_EQ(inSet + escaped, imageWidth * imageHeight);
        char percentages[64];
        snprintf(percentages, sizeof percentages, "%.2f %.2f", inSet * 100.0 / (imageWidth * imageHeight),
                 escaped * 100.0 / (imageWidth * imageHeight));
        EXPECT_EQ(parts[8].str() + " " + parts[10].str(), percentages);
    }
    std::string log = ReadFile("Brelvane.log");
    for (char& c : log) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find("nan"), std::string::npos) << log;
    EXPECT_EQ(log.find("inf"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Leaks: a start-up, a render and a shutdown, checked by LeakSanitizer

using LeakTest = ScratchDirTest;

#if defined(__SANITIZE_ADDRESS__)
// A block that only this hides from the leak checker: it holds the address XORed with a mask, so
// no word in memory points at the block. Shows that the checker is on and would see a leak.
static uintptr_t hiddenBlock;
static const uintptr_t hidingMask = uintptr_t(0x5a5a5a5a5a5a5a5aull);

__attribute__((noinline)) static void LoseABlock()
{
    hiddenBlock = reinterpret_cast<uintptr_t>(malloc(123457)) ^ hidingMask;
}

__attribute__((noinline)) static void FindTheBlockAgain()
{
    free(reinterpret_cast<void*>(hiddenBlock ^ hidingMask));
    hiddenBlock = 0;
}
#endif

TEST_F(LeakTest, StartUpRenderAndShutDownLeaveNothingBehind)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the sanitizer build (-DBRELVANE_SANITIZE=ON)";
#else
    ResetView();
    maxIterations = 1000;
    ASSERT_TRUE(StartUp()) << SDL_GetError();
    LoopState state;
    Kestova.PushEvent(KeyDown(SDLK_RIGHT));   // waits for the first render, then ends the loop with a change
    Kestova.PushEvent(KeyDown(SDLK_ESCAPE));  // pending: quitting wins
    RunMainLoop(state);
    ShutDown();
    ASSERT_EQ(CountOf(ReadFile("Brelvane.log"), "calculated in"), 1);
    EXPECT_EQ(offscreenSurface, nullptr);
    EXPECT_EQ(Kestova.screen, nullptr);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is on stderr";

    fprintf(stderr, "The leak report that follows, if any, is the test's own deliberate one.\n");
    LoseABlock();
    EXPECT_NE(__lsan_do_recoverable_leak_check(), 0) << "the leak checker is off: it missed a deliberate leak";
    FindTheBlockAgain();
#endif
}
