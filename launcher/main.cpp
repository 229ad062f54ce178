// Brelvane: an interactive Mandelbrot-set viewer. Arguments are accepted and ignored.
#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Types

using PreInitialiser = void (*)(int, char**, char**);

// ---------------------------------------------------------------------------------------------
// Globals

#ifndef _WIN32
// The executable's pre-initialisers run before any shared library's constructor, and so before
// anything opens a file that would take a closed standard stream's number. A Windows executable has
// none, and there nothing opens a file before main.
static void BeforeLibraries(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static PreInitialiser protectStandardStreams = BeforeLibraries;
#endif

// ---------------------------------------------------------------------------------------------
// Internal functions

[[maybe_unused]] static void BeforeLibraries(int, char**, char**)
{
    ProtectStandardStreams();
}

// ---------------------------------------------------------------------------------------------
// Module functions

int main(int argc, char* argv[])
{
#ifdef _WIN32
    BeforeLibraries(argc, argv, nullptr);
#endif
    return LaunchViewer(argc, argv, "viewer");
}
