// The presentation hand-off's entry for the pixel sink, for colour/ alone (colour/present.cpp).
#pragma once

void HandOffPresentation(int row);  // PlotPixel's, for a pixel of `row` that reaches a presentation: now, or deferred
