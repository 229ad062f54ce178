// Brelvane: an interactive Mandelbrot-set viewer. Arguments are accepted and ignored.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Types

using PreInitialiser = void (*)(int, char**, char**);

// ---------------------------------------------------------------------------------------------
// Globals

// The executable's pre-initialisers run before any shared library's constructor.
static void ProtectStandardStreams(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static PreInitialiser protectStandardStreams = ProtectStandardStreams;

// ---------------------------------------------------------------------------------------------
// Internal functions

// A standard stream that was closed at start (a launcher or a service may leave them so) is opened
// onto /dev/null before anything else opens a file: the log, the X connection or a library would
// otherwise take its number, and a warning or a library's message meant for stderr would go into
// it. A stderr that is a pipe nobody reads any more must not end the program either: SIGPIPE is
// ignored, and a write there only fails.
static void ProtectStandardStreams(int, char**, char**)
{
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) ReopenStandardStream(stream);
    signal(SIGPIPE, SIG_IGN);
}

// ---------------------------------------------------------------------------------------------
// Module functions

int main(int argc, char* argv[])
{
    return LaunchViewer(argc, argv, "viewer.so");
}
