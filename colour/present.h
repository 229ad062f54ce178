// The presentation hand-off's entry for the pixel sink, for colour/ alone (colour/present.cpp).
#pragma once

void HandOffPresentation();  // PlotPixel's, for the pixel that reaches a presentation: shows it now or defers it
