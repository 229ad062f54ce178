// The standard streams' stand-in, for the launcher's pre-initialiser and the library's log alike.
#include <fcntl.h>
#include <unistd.h>

#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Module functions

void ReopenStandardStream(int stream)
{
    // Where there is no /dev (a bare root), the root directory, which takes no write either.
    int placeholder = open("/dev/null", (stream == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (placeholder < 0) placeholder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (placeholder < 0) return;
    if (placeholder == stream) {
        // The stream was closed and the open took its number; a standard stream is passed on to
        // the programs this one starts.
        fcntl(stream, F_SETFD, 0);
        return;
    }
    dup2(placeholder, stream);
    close(placeholder);
}
