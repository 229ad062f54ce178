// Storms: 10,000 events in one batch, through the real loop. A batch that changes things gives one
// render of where it ends, one that changes nothing gives none, and a quit in it ends the loop
// once every event is handled.
#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "command_model.h"
#include "random_events.h"
#include "support.h"

using StormTest = ViewerTest;

// The weights are tables, laid out by hand.
// clang-format off

// Every kind of event; the table's keys but Escape, which would end the loop.
static const Mix changingMix = {
    .name = "every kind of event, Escape and window close left out",
    .kinds = {.tableKey = 30, .otherKey = 15, .keyRelease = 10, .buttonPress = 15, .buttonRelease = 5,
              .motion = 10, .notification = 5, .unknownType = 10, .windowClose = 0},
    .keys = {.escape = 0, .left = 4, .right = 4, .down = 3, .up = 3, .i = 3, .o = 3, .space = 1},
    .buttons = {.left = 4, .right = 4, .other = 3},
    .outsidePercent = 30,
};

// Only what changes nothing with Earth and the row-parallel renderer selected: Right and Up at the
// ends of their tables, buttons other than left and right, and everything that is not a command.
static const Mix idleMix = {
    .name = "nothing that changes anything",
    .kinds = {.tableKey = 20, .otherKey = 15, .keyRelease = 10, .buttonPress = 15, .buttonRelease = 10,
              .motion = 10, .notification = 5, .unknownType = 10, .windowClose = 0},
    .keys = {.escape = 0, .left = 0, .right = 1, .down = 0, .up = 1, .i = 0, .o = 0, .space = 0},
    .buttons = {.left = 0, .right = 0, .other = 1},
    .outsidePercent = 30,
};

// clang-format on

// Every kind of event, Escape and window close included: the changing mix, with a little of both.
static Mix WithQuitting(Mix mix)
{
    mix.name = "every kind of event, Escape and window close included";
    mix.kinds.windowClose = 1;
    mix.keys.escape = 1;
    return mix;
}
static const Mix quittingMix = WithQuitting(changingMix);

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
    for (const TableKey& k : tableKeys) {
        if (!(mix.keys.*k.weight)) continue;
        int presses = 0;
        for (const SDL_Event& event : events) presses += event.type == SDL_KEYDOWN && event.key.keysym.sym == k.key;
        EXPECT_GT(presses, 0) << "key " << k.key;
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
    const SDL_Event ending[] = {KeyEvent(SDL_KEYDOWN, SDLK_SPACE), KeyEvent(SDL_KEYDOWN, SDLK_UP),
                                ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 700, 200),
                                ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 100, 600),
                                ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 512, 384)};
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
    const std::vector<Report> reports = ReportsInLog();
    ASSERT_EQ(reports.size(), 2u) << "the start view's render, then one for the whole batch";
    {
        SCOPED_TRACE(reports[1].text);
        ExpectReport(reports[1], fractalNames[expected.state.fractalIndex].name,
                     colormapNames[expected.state.colormapIndex].name, WindowText(expected.view),
                     expected.maxIterations);
    }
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
    events.back() = QuitEvent();  // the window closed once the batch had been handled
    LoopState state;
    state.colormapIndex = colormapCount - 1;  // "Earth", the last
    const ViewWindow startView = viewWindow;
    const Outcome expected = Replay(events, state, startView);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(expected.state.redrawPending);

    QueueAll(events);
    RunMainLoop(state);
    EXPECT_EQ(ReportsInLog().size(), 1u) << "only the start view's render";
    EXPECT_FALSE(state.redrawPending) << "no render was due when the loop ended";
    EXPECT_EQ(state.fractalIndex, fractalCount - 1);
    EXPECT_EQ(state.colormapIndex, colormapCount - 1);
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
    EXPECT_EQ(ReportsInLog().size(), 1u) << "quitting wins over the batch's pending render";
    EXPECT_TRUE(state.redrawPending);
    EXPECT_EQ(state.fractalIndex, expected.state.fractalIndex);
    EXPECT_EQ(state.colormapIndex, expected.state.colormapIndex);
    EXPECT_TRUE(SameView(viewWindow, expected.view)) << "every event after the first Escape was still handled";
    EXPECT_EQ(maxIterations, expected.maxIterations);
    EXPECT_EQ(BoundsFault(state), "");
}
