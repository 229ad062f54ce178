// brelvane-bench's executable: the viewer's launcher, loading the benchmarks in the viewer's place.
#include "launcher/launcher.h"

int main(int argc, char* argv[])
{
    return LaunchViewer(argc, argv, "brelvane-bench");
}
