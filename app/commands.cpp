// The user's commands: keys switch colormap and renderer, change the limit, reset and quit;
// mouse buttons recentre and zoom.
#include "app/app.h"
#include "colour/colour.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// The image's size as doubles, for the mouse commands' arithmetic.
static const double w = imageWidth;
static const double h = imageHeight;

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

// ---------------------------------------------------------------------------------------------
// Module functions

void HandleKey(SDLKey key, LoopState& state)
{
    bool changed = false;
    switch (key) {
    case SDLK_ESCAPE: state.quitRequested = true; break;
    case SDLK_LEFT: changed = StepSelection(state.colormapIndex, -1, colormapCount); break;
    case SDLK_RIGHT: changed = StepSelection(state.colormapIndex, +1, colormapCount); break;
    case SDLK_DOWN: changed = StepSelection(state.fractalIndex, -1, fractalCount); break;
    case SDLK_UP: changed = StepSelection(state.fractalIndex, +1, fractalCount); break;
    case SDLK_i:
        // Held below the largest int: past it the sum would wrap to a negative limit.
        maxIterations =
            maxIterations > iterationCeiling - iterationStep ? iterationCeiling : maxIterations + iterationStep;
        changed = true;
        break;
    case SDLK_o:
        maxIterations = maxIterations - iterationStep < iterationFloor ? iterationFloor : maxIterations - iterationStep;
        changed = true;  // renders again even when the limit stays at the floor
        break;
    case SDLK_SPACE:
        ResetView();
        maxIterations = iterationFloor;
        changed = true;
        break;
    default: break;
    }
    if (changed) state.redrawPending = true;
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
    switch (button) {
    case SDL_BUTTON_LEFT: RecentreView(x, y); break;
    case SDL_BUTTON_RIGHT: ZoomView(x, y); break;
    default: return;  // the middle button and the wheel do nothing
    }
    state.redrawPending = true;
}
