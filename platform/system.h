// The pieces of the log's protocol that each system gives (platform/linux.cpp, platform/windows.cpp),
// which platform/log_file.cpp puts together once for both. Only platform/ uses them; the other
// folders see the protocol's calls in platform/platform.h.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Opens the file at `path` emptied, every write going to its end; 0, or the error. Never on a
// standard stream's number.
int OpenSystemAppendFile(const char* path, AppendFile& file);
// Whether standard stream 1 or 2 is the file itself.
bool SameFileAsStream(const AppendFile& file, int stream);
// Takes the lock that every appender to the same file takes around its write, waiting up to `waitMs`
// while another holds it; -1: not taken. UnlockFile gives a taken one back.
intptr_t LockFile(const AppendFile& file, int waitMs);
void UnlockFile(const AppendFile& file, intptr_t lock);
// One write at the file's end of what it takes of `data`, in `written`: 0, or the error, which
// comes with nothing more to be written. A write that takes nothing is an error of its own.
int AppendOnce(AppendFile& file, const char* data, size_t size, size_t& written);
// Where the last write ended and how long the file is; false where the file is not one whose end
// can be cut back (a pipe, a terminal).
bool AppendedEnd(const AppendFile& file, int64_t& end, int64_t& length);
void CutFile(AppendFile& file, int64_t length);
