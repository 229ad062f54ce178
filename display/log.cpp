// Kestova_ILogSystem: the log file, written a group of messages at a time, the standard streams kept out.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "display/kestova.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

// A group of log messages grows to this size at most before it is written, so that a program that
// never ends one still has its messages written, and its memory bounded.
static const size_t maxGroupBytes = 64 * 1024;

// ---------------------------------------------------------------------------------------------
// Globals

Kestova_ILogSystem ILogSystem;

// ---------------------------------------------------------------------------------------------
// Internal functions

// Says something on stderr, in one write whatever its length.
static void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Warn(const char* format, ...)
{
    char text[4096 + 512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) SayOnStderr(text, std::min(size_t(length), sizeof text - 1));
}

// ---------------------------------------------------------------------------------------------
// Module functions

void Kestova_ILogSystem::Init(const char* fileName, Uint8 fileLevelIn, Uint8, const char* title, const char* text1,
                              const char* text2, const char* text3)
{
    CloseAppendFile(file);
    fileLevel = fileLevelIn;
    snprintf(path, sizeof path, "%s", fileName);
    group.clear();
    // Emptied at start, as ever; from then on every write goes to the file's end, wherever another
    // program that shares the file has taken it meanwhile.
    if (const int error = OpenAppendFile(fileName, file)) {
        Warn("%s: cannot open the log file %s: %s; running without a log\n", ProgramName(), fileName,
             ErrorText(error).c_str());
        return;
    }
    char stamp[32] = "date unknown";  // a clock beyond what the calendar can say, or no time zone data
    const time_t now = time(nullptr);
    if (const struct tm* local = localtime(&now)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    group = std::string(title ? title : "") + " - " + stamp;
    for (const char* text : {text1, text2, text3})
        if (text) group += std::string(" - ") + text;
    group += '\n';
    WriteGroup();
}

void Kestova_ILogSystem::Msg(Uint8 level, const char* format, ...)
{
    if (file.handle < 0 || level > fileLevel) return;
    va_list args;
    va_start(args, format);
    char text[512];
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(text, sizeof text, format, args);
    if (length >= 0 && size_t(length) < sizeof text)
        group.append(text, size_t(length));
    else if (length >= 0) {
        const size_t start = group.size();
        group.resize(start + size_t(length) + 1);
        vsnprintf(&group[start], size_t(length) + 1, format, again);
        group.resize(start + size_t(length));
    }
    va_end(again);
    va_end(args);
    if (group.size() > maxGroupBytes) WriteGroup();
}

void Kestova_ILogSystem::EndGroup()
{
    if (file.handle >= 0 && !group.empty()) WriteGroup();
}

void Kestova_ILogSystem::WriteGroup()
{
    const int error = AppendWhole(file, group.data(), group.size());
    group.clear();
    if (error) GiveUp(error);
}

// Gives the log up after a failed write, saying why once. A full disk stays full, so the program
// runs on as it does when the log cannot be opened.
void Kestova_ILogSystem::GiveUp(int error)
{
    Warn("%s: cannot write the log file %s: %s\n", ProgramName(), path, ErrorText(error).c_str());
    CloseAppendFile(file);
    group.clear();
}

Kestova_ILogSystem::~Kestova_ILogSystem()
{
    EndGroup();
    CloseAppendFile(file);
}
