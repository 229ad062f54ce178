// Brelvane: an interactive Mandelbrot-set viewer. Arguments are accepted and ignored.
#include "app/app.h"

int main(int argc, char* argv[])
{
    return LaunchViewer(argc, argv, "viewer.so");
}
