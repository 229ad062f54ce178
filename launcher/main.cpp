// Brelvane: an interactive Mandelbrot-set viewer. Arguments are accepted and ignored.
#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Types

using PreInitialiser = void (*)(int, char**, char**);

// ---------------------------------------------------------------------------------------------
// Globals

// The executable's pre-initialisers run before any shared library's constructor, and so before
// anything opens a file that would take a closed standard stream's number.
static void BeforeLibraries(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static PreInitialiser protectStandardStreams = BeforeLibraries;

// ---------------------------------------------------------------------------------------------
// Internal functions

static void BeforeLibraries(int, char**, char**)
{
    ProtectStandardStreams();
}

// ---------------------------------------------------------------------------------------------
// Module functions

int main(int argc, char* argv[])
{
    return LaunchViewer(argc, argv, "viewer");
}
