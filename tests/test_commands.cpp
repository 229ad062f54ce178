// The keyboard and mouse commands, through the event dispatch.
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>

#include "support.h"

// The state a command works on: the loop's selections and the program-wide limit.
struct Selection {
    int fractalIndex, colormapIndex, maxIterations;
};

struct KeyCase {
    const char* what;
    SDLKey key;
    Selection before, after;
    bool redraw, quit;
};

static const KeyCase keyCases[] = {
    {"Escape quits", SDLK_ESCAPE, {1, 4, 1000}, {1, 4, 1000}, false, true},
    {"Left steps back a colormap", SDLK_LEFT, {1, 4, 1000}, {1, 3, 1000}, true, false},
    {"Left stops at Default", SDLK_LEFT, {1, 0, 1000}, {1, 0, 1000}, false, false},
    {"Right steps on a colormap", SDLK_RIGHT, {1, 4, 1000}, {1, 5, 1000}, true, false},
    {"Right stops at Earth", SDLK_RIGHT, {1, 6, 1000}, {1, 6, 1000}, false, false},
    {"Down picks the serial renderer", SDLK_DOWN, {1, 4, 1000}, {0, 4, 1000}, true, false},
    {"Down stops at Mandelbrot", SDLK_DOWN, {0, 4, 1000}, {0, 4, 1000}, false, false},
    {"Up picks the row-parallel renderer", SDLK_UP, {0, 4, 1000}, {1, 4, 1000}, true, false},
    {"Up stops at Mandelbrot-OpenMP", SDLK_UP, {1, 4, 1000}, {1, 4, 1000}, false, false},
    {"I raises the limit by 100", SDLK_i, {1, 4, 1000}, {1, 4, 1100}, true, false},
    {"I stops at the cap", SDLK_i, {1, 4, iterationCeiling}, {1, 4, iterationCeiling}, true, false},
    {"I just below the cap lands on it", SDLK_i, {1, 4, iterationCeiling - 50}, {1, 4, iterationCeiling}, true, false},
    {"O lowers the limit by 100", SDLK_o, {1, 4, 1500}, {1, 4, 1400}, true, false},
    {"O at the floor keeps 1000 and still renders", SDLK_o, {1, 4, 1000}, {1, 4, 1000}, true, false},
    {"O never goes below the floor", SDLK_o, {1, 4, 1050}, {1, 4, 1000}, true, false},
    {"Space restores the limit, keeps the selections", SDLK_SPACE, {0, 2, 7300}, {0, 2, 1000}, true, false},
    {"another key does nothing", SDLK_a, {1, 4, 1200}, {1, 4, 1200}, false, false},
    {"Return does nothing", SDLK_RETURN, {0, 6, 1000}, {0, 6, 1000}, false, false},
};

TEST(Keys, EachKeyChangesWhatItShouldAndAsksForARenderOnlyThen)
{
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(c.what);
        ResetView();
        LoopState state;
        state.fractalIndex = c.before.fractalIndex;
        state.colormapIndex = c.before.colormapIndex;
        state.redrawPending = false;
        maxIterations = c.before.maxIterations;

        DispatchEvent(KeyEvent(SDL_KEYDOWN, c.key), state);
        EXPECT_EQ(state.fractalIndex, c.after.fractalIndex);
        EXPECT_EQ(state.colormapIndex, c.after.colormapIndex);
        EXPECT_EQ(maxIterations, c.after.maxIterations);
        EXPECT_EQ(state.redrawPending, c.redraw);
        EXPECT_EQ(state.quitRequested, c.quit);

        // A release of the same key is ignored.
        LoopState released = state;
        released.redrawPending = false;
        DispatchEvent(KeyEvent(SDL_KEYUP, c.key), released);
        EXPECT_FALSE(released.redrawPending);
        EXPECT_EQ(maxIterations, c.after.maxIterations);
    }
}

TEST(Keys, SpaceRestoresTheStartViewAfterNavigation)
{
    ResetView();
    const ViewWindow start = viewWindow;
    LoopState state;
    DispatchEvent(ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 100, 700), state);
    DispatchEvent(ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 900, 20), state);
    DispatchEvent(KeyEvent(SDL_KEYDOWN, SDLK_i), state);
    ASSERT_FALSE(SameView(viewWindow, start));

    DispatchEvent(KeyEvent(SDL_KEYDOWN, SDLK_SPACE), state);
    EXPECT_TRUE(SameView(viewWindow, start));
    EXPECT_EQ(maxIterations, 1000);
}

TEST(Keys, IThenOReturnsToTheFloor)
{
    maxIterations = 1000;
    LoopState state;
    DispatchEvent(KeyEvent(SDL_KEYDOWN, SDLK_i), state);
    DispatchEvent(KeyEvent(SDL_KEYDOWN, SDLK_o), state);
    EXPECT_EQ(maxIterations, 1000);
    EXPECT_TRUE(state.redrawPending);
}

// The new window after a click on the start view.
static ViewWindow AfterClick(Uint8 button, Uint16 x, Uint16 y, bool* redraw)
{
    ResetView();
    LoopState state;
    state.redrawPending = false;
    DispatchEvent(ButtonEvent(SDL_MOUSEBUTTONDOWN, button, x, y), state);
    *redraw = state.redrawPending;
    return viewWindow;
}

// A left click recentres the window on the point clicked; a right click first shrinks the window by a
// tenth toward the origin, then recentres. Each new window is checked against its figures, then to
// the last bit against the grouping the view has always been computed with.
TEST(Mouse, ClicksRecentreAndARightClickZoomsTowardTheOrigin)
{
    const struct {
        const char* what;
        Uint8 button;
        Uint16 x, y;
        double shrink;  // the share of the window taken away toward the origin
        double xMin, xMax, yMin, yMax, centreX;
    } cases[] = {
        {"a left click at the centre keeps the window and still renders", SDL_BUTTON_LEFT, 512, 384, 0.0, startXMin,
         startXMax, startYMin, startYMax, -0.6},
        {"a left click at the left edge moves half a width", SDL_BUTTON_LEFT, 0, 384, 0.0, -3.8, -0.6, startYMin,
         startYMax, -2.2},
        {"a right click at the centre zooms toward the origin, not the window's centre", SDL_BUTTON_RIGHT, 512, 384,
         0.1, -1.98, 0.9, -1.08, 1.08, -0.54},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool redraw = false;
        const ViewWindow view = AfterClick(c.button, c.x, c.y, &redraw);
        EXPECT_TRUE(redraw);
        EXPECT_NEAR(view.xMin, c.xMin, 1e-15);
        EXPECT_NEAR(view.xMax, c.xMax, 1e-15);
        EXPECT_NEAR(view.yMin, c.yMin, 1e-15);
        EXPECT_NEAR(view.yMax, c.yMax, 1e-15);
        EXPECT_NEAR((view.xMin + view.xMax) / 2, c.centreX, 1e-15);

        const double w = imageWidth, h = imageHeight;
        const double sxMin = startXMin - startXMin * c.shrink, sxMax = startXMax - startXMax * c.shrink;
        const double syMin = startYMin - startYMin * c.shrink, syMax = startYMax - startYMax * c.shrink;
        const double spanX = sxMax - sxMin, spanY = syMax - syMin;
        const double yMin = spanY * ((h * 0.5 - c.y) / h) + syMin;
        const double xMin = ((c.x - w * 0.5) / w) * spanX + sxMin;
        const double xMax = xMin + spanX, yMax = (spanX * h) / w + yMin;
        const ViewWindow exact = {xMin, xMax, yMin, yMax, (xMax - xMin) / (w - 1), (yMax - yMin) / (h - 1)};
        EXPECT_TRUE(SameView(view, exact));
    }
}

TEST(Mouse, OtherButtonsReleasesAndMotionDoNothing)
{
    ResetView();
    const ViewWindow start = viewWindow;
    LoopState state;
    state.redrawPending = false;
    const SDL_Event ignored[] = {
        ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 10, 10),
        ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_WHEELUP, 10, 10),
        ButtonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_WHEELDOWN, 10, 10),
        ButtonEvent(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 10, 10),
        ButtonEvent(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 10, 10),
        ButtonEvent(SDL_MOUSEMOTION, 0, 300, 300),
    };
    for (const SDL_Event& event : ignored) DispatchEvent(event, state);
    EXPECT_FALSE(state.redrawPending);
    EXPECT_TRUE(SameView(viewWindow, start));
}

// A window manager may enlarge the window; SDL then adds black bars around the image, and a click
// in them arrives outside 0..1023 x 0..767, a negative coordinate wrapped into the 16-bit field.
TEST(Mouse, ClicksOutsideTheImageDoNothingAndOnItsLastPixelsStillWork)
{
    struct {
        const char* what;
        Uint16 x, y;
        bool onImage;
    } cases[] = {
        {"the top-left pixel", 0, 0, true},
        {"the bottom-right pixel", 1023, 767, true},
        {"just right of the image", 1024, 384, false},
        {"just below it", 512, 768, false},
        {"past both edges", 1024, 768, false},
        {"in a bar to the right of it", 1100, 10, false},
        {"one pixel left of it", 65535, 384, false},
        {"in a bar above it", 512, 65500, false},
        {"above and left of it", 65535, 65535, false},
    };
    for (const auto& c : cases)
        for (Uint8 button : {SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT}) {
            SCOPED_TRACE(std::string(c.what) + (button == SDL_BUTTON_LEFT ? ", left" : ", right"));
            ResetView();
            const ViewWindow start = viewWindow;
            bool redraw = false;
            const ViewWindow view = AfterClick(button, c.x, c.y, &redraw);
            EXPECT_EQ(redraw, c.onImage);
            EXPECT_EQ(SameView(view, start), !c.onImage);
        }
}

// ---------------------------------------------------------------------------------------------
// The key table, against the keys the program answers and against every document that lists them

// The words of a text joined by single spaces, so that a document may break its lines anywhere.
static std::string JoinedWords(const std::string& text)
{
    std::istringstream in(text);
    std::string joined;
    for (std::string word; in >> word;) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// A sentence of the manual page: the effect with a capital and a full stop.
static std::string Sentence(const char* effect)
{
    std::string sentence = effect;
    sentence[0] = static_cast<char>(toupper(static_cast<unsigned char>(sentence[0])));
    return sentence + ".";
}

TEST(KeyTable, NamesTheDesignsKeysAndButtonsInOrder)
{
    const int keys[] = {27, 276, 275, 274, 273, 105, 111, 32};  // Escape, Left, Right, Down, Up, I, O, Space
    ASSERT_EQ(keyCommandCount, int(sizeof keys / sizeof keys[0]));
    for (int i = 0; i < keyCommandCount; ++i) EXPECT_EQ(int(keyCommands[i].key), keys[i]) << keyCommands[i].name;
    ASSERT_EQ(mouseCommandCount, 2);
    EXPECT_EQ(mouseCommands[0].button, 1);
    EXPECT_EQ(mouseCommands[1].button, 3);
}

// Every document says of each key and button what the table says, in the table's words.
TEST(KeyTable, ReadmeManualPageAndMetainfoDescribeEachKeyAndButtonInTheTablesWords)
{
    const std::string readme = ReadFile(BRELVANE_SOURCE_DIR "/README.md");
    const std::string page = JoinedWords(ReadFile(BRELVANE_SOURCE_DIR "/docs/brelvane.6"));
    const std::string metainfo = JoinedWords(ReadFile(BRELVANE_SOURCE_DIR "/data/org.brelvane.brelvane.metainfo.xml"));
    ASSERT_FALSE(readme.empty() || page.empty() || metainfo.empty());
    auto expectDescribed = [&](const char* name, const char* effect) {
        SCOPED_TRACE(name);
        EXPECT_NE(readme.find(std::string("\n| ") + name + " | " + effect + " |\n"), std::string::npos)
            << "no README row | " << name << " | " << effect << " |";
        EXPECT_NE(page.find(std::string(".B ") + name + " " + Sentence(effect)), std::string::npos)
            << "no manual page entry .B " << name << " " << Sentence(effect);
        EXPECT_NE(metainfo.find(std::string("<li>") + name + ": " + effect + "</li>"), std::string::npos)
            << "no metainfo item <li>" << name << ": " << effect << "</li>";
    };
    for (int i = 0; i < keyCommandCount; ++i) expectDescribed(keyCommands[i].name, keyCommands[i].effect);
    for (int i = 0; i < mouseCommandCount; ++i) expectDescribed(mouseCommands[i].name, mouseCommands[i].effect);
}

// Whether a name is a key's or a button's in the table.
static bool InTable(const std::string& name)
{
    for (int i = 0; i < keyCommandCount; ++i)
        if (name == keyCommands[i].name) return true;
    for (int i = 0; i < mouseCommandCount; ++i)
        if (name == mouseCommands[i].name) return true;
    return false;
}

// A key or button that a document lists and the table does not, such as one left over from an older
// table, is a promise the program does not keep.
TEST(KeyTable, DocumentsListNoKeyOrButtonTheTableLacks)
{
    const std::string readme = ReadFile(BRELVANE_SOURCE_DIR "/README.md");
    const size_t table = readme.find("\n| key or button | what it does |\n|---|---|\n");
    ASSERT_NE(table, std::string::npos) << "the README has no table of keys and buttons";
    std::istringstream rows(readme.substr(readme.find("|---|---|\n", table) + 10));
    for (std::string row; std::getline(rows, row) && row.rfind("| ", 0) == 0;)
        EXPECT_TRUE(InTable(row.substr(2, row.find(" | ") - 2))) << "README: " << row;

    // Every entry of the manual page's KEYS and MOUSE sections: a .TP line, then the .B line naming it.
    const std::string page = ReadFile(BRELVANE_SOURCE_DIR "/docs/brelvane.6");
    const size_t keys = page.find("\n.SH KEYS\n"), end = page.find("\n.SH FILES\n");
    ASSERT_TRUE(keys != std::string::npos && end != std::string::npos && keys < end);
    std::istringstream lines(page.substr(keys, end - keys));
    bool afterTP = false;
    for (std::string line; std::getline(lines, line);) {
        if (afterTP) {
            EXPECT_TRUE(line.rfind(".B ", 0) == 0 && InTable(line.substr(3))) << "manual page: " << line;
        }
        afterTP = line.rfind(".TP", 0) == 0;
    }

    const std::string metainfo = JoinedWords(ReadFile(BRELVANE_SOURCE_DIR "/data/org.brelvane.brelvane.metainfo.xml"));
    for (size_t at = metainfo.find("<li>"); at != std::string::npos; at = metainfo.find("<li>", at + 4))
        EXPECT_TRUE(InTable(metainfo.substr(at + 4, metainfo.find(':', at) - at - 4)))
            << "metainfo: " << metainfo.substr(at, metainfo.find("</li>", at) - at);
}
