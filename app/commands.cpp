// The user's commands: keys switch colormap and renderer, change the limit, reset and quit; buttons move the view.
#include "app/app.h"
#include "colour/colour.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// The image's size as doubles, for the mouse commands' arithmetic.
static const double w = imageWidth;
static const double h = imageHeight;

// ---------------------------------------------------------------------------------------------
// Globals

// Each key's command, under Internal functions below.
static bool Quit(LoopState& state);
static bool PreviousColormap(LoopState& state);
static bool NextColormap(LoopState& state);
static bool PreviousFractal(LoopState& state);
static bool NextFractal(LoopState& state);
static bool RaiseLimit(LoopState&);
static bool LowerLimit(LoopState&);
static bool RestoreStart(LoopState&);

// The one account of the keys and buttons: the README, the manual page and the metainfo say the same
// words, and a test holds them to it. Looked up in this order.
const KeyCommand keyCommands[] = {
    {SDLK_ESCAPE, "Escape", "quit", Quit},
    {SDLK_LEFT, "Left", "previous colormap; stops at the first, Default", PreviousColormap},
    {SDLK_RIGHT, "Right", "next colormap; stops at the last, Earth", NextColormap},
    {SDLK_DOWN, "Down", "the serial renderer, Mandelbrot", PreviousFractal},
    {SDLK_UP, "Up", "the OpenMP renderer, Mandelbrot-OpenMP, which shares every row among the cores", NextFractal},
    {SDLK_i, "I", "raise the iteration limit by 100", RaiseLimit},
    {SDLK_o, "O", "lower the iteration limit by 100, not below 1000", LowerLimit},
    {SDLK_SPACE, "Space",
     "back to the start view and a limit of 1000, the colormap and renderer kept; there is no zoom out", RestoreStart},
};
const int keyCommandCount = sizeof keyCommands / sizeof keyCommands[0];

const MouseCommand mouseCommands[] = {
    {SDL_BUTTON_LEFT, "Left button", "recentre the view on the clicked point", RecentreView},
    {SDL_BUTTON_RIGHT, "Right button",
     "zoom in by a tenth: every edge moves toward 0+0i, then the view shifts by the click's offset from the centre",
     ZoomView},
};
const int mouseCommandCount = sizeof mouseCommands / sizeof mouseCommands[0];

// ---------------------------------------------------------------------------------------------
// Internal functions

// Moves a selection one row within 0..count-1, stopping at the ends; tells whether it moved.
static bool StepSelection(int& index, int delta, int count)
{
    const int moved = index + delta;
    if (moved < 0 || moved >= count) return false;
    index = moved;
    return true;
}

// Each key's command; each tells whether it changed anything, which asks for a render.
static bool Quit(LoopState& state)
{
    state.quitRequested = true;
    return false;
}
static bool PreviousColormap(LoopState& state)
{
    return StepSelection(state.colormapIndex, -1, colormapCount);
}
static bool NextColormap(LoopState& state)
{
    return StepSelection(state.colormapIndex, +1, colormapCount);
}
static bool PreviousFractal(LoopState& state)
{
    return StepSelection(state.fractalIndex, -1, fractalCount);
}
static bool NextFractal(LoopState& state)
{
    return StepSelection(state.fractalIndex, +1, fractalCount);
}
static bool RaiseLimit(LoopState&)
{
    // Held below the largest int: past it the sum would wrap to a negative limit.
    maxIterations = maxIterations > iterationCeiling - iterationStep ? iterationCeiling : maxIterations + iterationStep;
    return true;
}
static bool LowerLimit(LoopState&)
{
    maxIterations = maxIterations - iterationStep < iterationFloor ? iterationFloor : maxIterations - iterationStep;
    return true;  // renders again even when the limit stays at the floor
}
static bool RestoreStart(LoopState&)
{
    ResetView();
    maxIterations = iterationFloor;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Module functions

void HandleKey(SDLKey key, LoopState& state)
{
    for (const KeyCommand& command : keyCommands) {
        if (command.key != key) continue;
        if (command.Run(state)) state.redrawPending = true;
        return;
    }
}

// The arithmetic of both mouse commands is grouped exactly as written: a click must land on the
// same bits every time.
//
// The shift is measured as mx / w and my / h of the old spans, while pixels sit (w - 1) and
// (h - 1) steps apart: the new centre is within a pixel of the clicked one.
void RecentreView(double mx, double my)
{
    const ViewWindow& view = viewWindow;
    const double spanX = view.xMax - view.xMin;
    const double spanY = view.yMax - view.yMin;
    const double yMin = ((h * 0.5 - my) / h) * spanY + view.yMin;
    const double xMin = ((mx - w * 0.5) / w) * spanX + view.xMin;
    viewWindow = DeriveView(xMin, yMin, spanX);
}

// The window is scaled toward the origin 0+0i, not toward its centre or the click; the click then
// shifts the scaled window by its offset from the image centre.
void ZoomView(double mx, double my)
{
    const ViewWindow& view = viewWindow;
    const double sxMin = view.xMin - view.xMin * 0.1;
    const double sxMax = view.xMax - view.xMax * 0.1;
    const double syMin = view.yMin - view.yMin * 0.1;
    const double syMax = view.yMax - view.yMax * 0.1;
    const double spanX = sxMax - sxMin;
    const double spanY = syMax - syMin;
    const double yMin = spanY * ((h * 0.5 - my) / h) + syMin;
    const double xMin = ((mx - w * 0.5) / w) * spanX + sxMin;
    viewWindow = DeriveView(xMin, yMin, spanX);
}

void HandleMouseButton(Uint8 button, Uint16 x, Uint16 y, LoopState& state)
{
    // A window manager may enlarge the window, and SDL then shows the image with black bars
    // around it. A click in a bar arrives outside the image (above or left of it as a wrapped
    // negative), and the formulas would carry the view far off the set.
    if (x >= imageWidth || y >= imageHeight) return;
    for (const MouseCommand& command : mouseCommands) {
        if (command.button != button) continue;
        command.Run(x, y);
        state.redrawPending = true;
        return;
    }
    // the middle button and the wheel do nothing
}
