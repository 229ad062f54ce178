// The view window: its start values, fixed at compile time, and its reset.
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// The start view. Only three edges are given; the top edge follows from the image's aspect ratio,
// so that pixels are square. The steps divide by the pixel count minus one: the outer pixels sit
// on the edges.
static constexpr double startXMin = -2.2, startXMax = 1.0, startYMin = -1.2;
static constexpr double startYMax = (startXMax - startXMin) * imageHeight / imageWidth + startYMin;
static constexpr ViewWindow startView = {startXMin,
                                         startXMax,
                                         startYMin,
                                         startYMax,
                                         (startXMax - startXMin) / (imageWidth - 1),
                                         (startYMax - startYMin) / (imageHeight - 1)};

// ---------------------------------------------------------------------------------------------
// Globals

ViewWindow viewWindow = startView;
int maxIterations = 1000;
int escapedPixels = 0;

// ---------------------------------------------------------------------------------------------
// Module functions

void ResetView()
{
    viewWindow = startView;
}
