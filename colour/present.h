// The presentation hand-off's entries for the pixel sink, for colour/ alone (colour/present.cpp).
#pragma once

void HandOffPresentation();    // PlotPixel's, for the pixel that reaches a presentation: shows it now, or defers it
void DeferToNextRow(int row);  // PlotBlock's, under the plot lock: what its block deferred waits for the next row
