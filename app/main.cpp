// Brelvane: an interactive Mandelbrot-set viewer. Arguments are accepted and ignored.
#include "app/app.h"

int main(int, char* argv[])
{
    RestartWithOpenMPDefaults(argv);
    if (!StartUp()) return 1;
    LoopState state;
    RunMainLoop(state);
    ShutDown();
    return 0;
}
