// What the commands should do, worked out apart from them, and what may be wrong with the loop's
// state and the view after them: shared by the storms, the random sessions and the deep zoom.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "support.h"

enum class ViewEffect { none, recentre, zoom, reset };

struct Expected {
    int fractalIndex, colormapIndex, maxIterations;
    bool quit = false;
    bool redraw = false;  // some event of the batch asked for a render
};

// Applies one event to the expectation; tells what it should do to the view.
inline ViewEffect Expect(const SDL_Event& event, Expected& m)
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
    case SDLK_LEFT: step(m.colormapIndex, -1, colormapCount); break;
    case SDLK_RIGHT: step(m.colormapIndex, +1, colormapCount); break;
    case SDLK_DOWN: step(m.fractalIndex, -1, fractalCount); break;
    case SDLK_UP: step(m.fractalIndex, +1, fractalCount); break;
    case SDLK_i:
        m.maxIterations =
            int(std::min<long long>(static_cast<long long>(m.maxIterations) + iterationStep, iterationCeiling));
        m.redraw = true;
        break;
    case SDLK_o:
        m.maxIterations = std::max(m.maxIterations - iterationStep, iterationFloor);
        m.redraw = true;
        break;
    case SDLK_SPACE:
        m.maxIterations = iterationFloor;
        m.redraw = true;
        return ViewEffect::reset;
    default: break;
    }
    return ViewEffect::none;
}

// ---------------------------------------------------------------------------------------------
// Checks

inline std::string Describe(const ViewWindow& v)
{
    char text[256];
    snprintf(text, sizeof text, "view x %.17g..%.17g y %.17g..%.17g steps %.17g %.17g", v.xMin, v.xMax, v.yMin, v.yMax,
             v.xStep, v.yStep);
    return text;
}

// The distance from |x| to the next double up: the finest difference double precision can show there.
inline double Ulp(double x)
{
    x = std::fabs(x);
    return std::nextafter(x, INFINITY) - x;
}

// What is out of bounds in the loop's selections and the limit; empty when nothing is.
inline std::string BoundsFault(const LoopState& state)
{
    if (state.colormapIndex < 0 || state.colormapIndex >= colormapCount)
        return "colormapIndex " + std::to_string(state.colormapIndex);
    if (state.fractalIndex < 0 || state.fractalIndex >= fractalCount)
        return "fractalIndex " + std::to_string(state.fractalIndex);
    if (maxIterations < iterationFloor || maxIterations > iterationCeiling || maxIterations % iterationStep)
        return "maxIterations " + std::to_string(maxIterations);
    return "";
}

// What is wrong with the view after one command, given the view before it. A click keeps the real
// span, a zoom takes nine tenths of it, both up to a few units in the last place of the edges; the
// imaginary span is three quarters of the real one. Each pair of edges stays apart as long as its
// span is more than a few units in the last place of the edges, and never crosses, whatever the
// rounding. The checks run after every event, so they build no text unless they fail.
inline const char* ViewFaultOf(const ViewWindow& before, const ViewWindow& after, ViewEffect effect,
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
inline std::string ViewFault(const ViewWindow& before, const ViewWindow& after, ViewEffect effect,
                             const ViewWindow& startView)
{
    const char* fault = ViewFaultOf(before, after, effect, startView);
    if (!fault) return "";
    return std::string(fault) + "\n  before: " + Describe(before) + "\n  after:  " + Describe(after);
}
