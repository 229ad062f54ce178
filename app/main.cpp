// Brelvane: an interactive Mandelbrot-set viewer. Arguments are accepted and ignored.
#include "app/app.h"

int main(int, char* argv[])
{
    RestartWithOpenMPDefaults(argv);
    if (!RunUnbound(StartUp)) return 1;  // SDL starts its threads here
    LoopState state;
    RunMainLoop(state);
    ShutDown();
    return 0;
}
