// A stand-in for the viewer's executable, for test_openmp_defaults: the same launcher, loading
// openmp_probe_viewer.so instead of the viewer.
#include "launcher/launcher.h"

int main(int argc, char* argv[])
{
    return LaunchViewer(argc, argv, "openmp_probe_viewer");
}
