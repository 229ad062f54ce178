// Shared by the tests that run other programs: a shell command run with its output streams kept
// apart, and a check for the tools those tests need.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support.h"

// The scripts' shell functions, among them the X server every test and script starts (xvfb_exec).
static const char viewerSession[] = BRELVANE_SOURCE_DIR "/scripts/viewer-session.sh";

struct CommandResult {
    int status;          // the exit status; -1 if the command did not exit normally
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a shell command, keeping its two output streams apart: a warning must not hide in the output.
inline CommandResult RunCommand(const std::string& command, const std::string& scratch)
{
    const std::string errorFile = scratch + "/stderr.txt";
    CommandResult result{-1, "", ""};
    // In a group of its own, so that a command's own redirection of stderr (2>&1) wins over this one.
    FILE* pipe = popen(("{ " + command + "\n} 2>" + errorFile).c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int raw = pclose(pipe);
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    result.errors = ReadFile(errorFile);
    unlink(errorFile.c_str());
    return result;
}

inline bool HaveTool(const char* tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

#define ASSERT_TOOL(tool) ASSERT_TRUE(HaveTool(tool)) << tool << " is missing; scripts/deps.sh test installs it"
