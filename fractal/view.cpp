// The view window: its derivation from three values, its start values and its reset.
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// The start view. Only three edges are given; the top edge follows from the image's aspect ratio,
// so that pixels are square.
static constexpr double startXMin = -2.2, startXMax = 1.0, startYMin = -1.2;

// ---------------------------------------------------------------------------------------------
// Globals

// -2.2 + (1.0 - -2.2) gives 1.0 again exactly, so the derived right edge is the given one.
static const ViewWindow startView = DeriveView(startXMin, startYMin, startXMax - startXMin);
ViewWindow viewWindow = startView;
int maxIterations = 1000;
int escapedPixels = 0;

// ---------------------------------------------------------------------------------------------
// Module functions

ViewWindow DeriveView(double xMin, double yMin, double spanX)
{
    const double w = imageWidth, h = imageHeight;
    const double xMax = xMin + spanX;
    const double yMax = (spanX * h) / w + yMin;
    return {xMin, xMax, yMin, yMax, (xMax - xMin) / (w - 1), (yMax - yMin) / (h - 1)};
}

void ResetView()
{
    viewWindow = startView;
}
