// The view window: its start values, derived before main runs, and its reset.
#include "fractal/fractal.h"

// The start view. Only three edges are given; the top edge follows from the image's aspect ratio,
// so that pixels are square.
static constexpr ViewWindow StartView()
{
    ViewWindow view = {};
    view.xMin = -2.2;
    view.xMax = 1.0;
    view.yMin = -1.2;
    view.yMax = (view.xMax - view.xMin) * imageHeight / imageWidth + view.yMin;
    // The steps divide by the pixel count minus one: the outer pixels sit on the edges.
    view.xStep = (view.xMax - view.xMin) / (imageWidth - 1);
    view.yStep = (view.yMax - view.yMin) / (imageHeight - 1);
    return view;
}

ViewWindow viewWindow = StartView();
int maxIterations = 1000;
int escapedPixels = 0;

void ResetView()
{
    viewWindow = StartView();
}
