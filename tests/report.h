// The tests' view of the render reports in a log: read by the scripts' own reader, scripts/report.awk,
// so that the tests and the scripts cannot read a log differently.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "fractal/fractal.h"

// One three-line render report from the log, its fields as printed.
struct Report {
    std::string fractal, colormap;
    std::string seconds;  // the render's time; for information only
    std::string window;   // "(xMin,yMaxi)(xMax,yMini)"
    int iterations = 0;
    int inSet = 0, escaped = 0;                // pixels of the set, and those that escaped
    std::string inSetPercent, escapedPercent;  // their shares of the image, "19.62" for 19.62%
    std::string text;                          // the whole report, from the line break that opens it
};

// A log as the reader splits it.
struct LogScan {
    std::vector<Report> reports;  // the whole reports, in order
    std::string beside;           // what the log holds besides its header line and its whole reports
    bool read = false;            // the reader ran and ended well
};

// The reader, an awk program.
static const char reportReader[] = BRELVANE_SOURCE_DIR "/scripts/report.awk";

// The pieces of a record between its tabs.
inline std::vector<std::string> TabFields(const std::string& text)
{
    std::vector<std::string> fields;
    for (size_t begin = 0;;) {
        const size_t tab = text.find('\t', begin);
        fields.push_back(text.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
        if (tab == std::string::npos) return fields;
        begin = tab + 1;
    }
}

// `text` as one word of a shell command.
inline std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A new, empty folder of the system's temporary files, named `prefix` and six random letters; empty
// if none could be made.
inline std::string NewScratchFolder(const std::string& prefix)
{
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) return "";
    std::random_device seed;
    std::mt19937 random(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        const std::filesystem::path folder = temporary / name;
        // Only a folder that did not exist yet is made: another test's is never taken.
        if (std::filesystem::create_directory(folder, error)) return folder.string();
        if (error) return "";
    }
    return "";
}

#ifndef _WIN32
// The reader's output for the log at `path`; false if it did not run or did not end well.
inline bool RunReader(const std::string& path, std::string& output)
{
    const std::string command = "awk -f " + ShellQuoted(reportReader) + " " + ShellQuoted(path);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    return pclose(pipe) == 0;
}
#else
// `text` as one argument of a Windows command line, as the C runtime (and wine) splits it again.
inline std::wstring CommandLineArgument(const std::wstring& text)
{
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal except before a quote, where each is doubled and the quote escaped.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

// The reader is the scripts' awk on Windows too, which wine runs as the Linux program it is: a
// Windows program there may start one, by its Linux path turned into a Windows one. Wine gives no
// handle of such a process, so neither its exit nor its status, and it does not pass it a pipe
// either: the reader writes into a file, and the shell that runs it then writes its status into
// another, which tells that the output is whole. On a Windows without wine there is no reader.
inline bool RunReader(const std::string& path, std::string& output)
{
    using DosFileName = WCHAR* (*)(const char*);
    using UnixFileName = char* (*)(const WCHAR*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto dosFileName =
        reinterpret_cast<DosFileName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    const auto unixFileName =
        reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (!dosFileName || !unixFileName) {
        ADD_FAILURE() << "the report reader, " << reportReader << ", is an awk program, which only wine runs here";
        return false;
    }
    // Linux's names are UTF-8, which wine turns back into bytes for the Linux program's arguments.
    auto wide = [](const std::string& text) {
        std::wstring converted(text.size(), L'\0');
        converted.resize(
            MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &converted[0], int(converted.size())));
        return converted;
    };
    // Wine's names are allocated on the process's heap. Empty if the file has none.
    auto unixName = [&](const std::filesystem::path& name) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(name, error);
        char* text = error ? nullptr : unixFileName(absolute.c_str());
        const std::string linuxName = text ? text : "";
        HeapFree(GetProcessHeap(), 0, text);
        return wide(linuxName);
    };
    WCHAR* shell = dosFileName("/bin/sh");
    if (!shell) return false;
    std::wstring command = CommandLineArgument(shell);
    HeapFree(GetProcessHeap(), 0, shell);

    const std::string scratch = NewScratchFolder("brelvane-reader-");
    if (scratch.empty()) return false;
    const std::filesystem::path outputFile = std::filesystem::path(scratch) / "output";
    const std::filesystem::path statusFile = std::filesystem::path(scratch) / "status";
    const std::wstring files[] = {wide(reportReader), unixName(path), unixName(outputFile), unixName(statusFile)};
    command += L" -c " + CommandLineArgument(L"awk -f \"$1\" \"$2\" > \"$3\"; echo $? > \"$4\"") + L" sh";
    bool named = true;
    for (const std::wstring& file : files) {
        named &= !file.empty();
        command += L" " + CommandLineArgument(file);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    bool ended = false, read = false;
    if (named &&
        CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        if (process.hProcess) CloseHandle(process.hProcess);
        if (process.hThread) CloseHandle(process.hThread);
        // Some two minutes, a generous while, after which the test fails instead of hanging.
        for (int waited = 0; waited < 120000 && !ended; ++waited) {
            std::ifstream in(statusFile, std::ios::binary);
            std::string status;
            // Only a line with its break is whole: the shell may be writing it still.
            ended = std::getline(in, status) && !in.eof();
            if (ended)
                read = status == "0";
            else
                Sleep(1);
        }
        std::ifstream in(outputFile, std::ios::binary);
        output.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code error;
    std::filesystem::remove_all(scratch, error);
    return ended && read;
}
#endif

// Reads the log at `path` through the reader. A log that does not exist holds no report.
inline LogScan ScanLog(const std::string& path)
{
    LogScan scan;
    std::string output;
    scan.read = RunReader(path, output);

    Report* last = nullptr;  // the report whose lines follow
    for (size_t begin = 0; begin < output.size();) {
        const size_t end = std::min(output.find('\n', begin), output.size());
        const std::string record = output.substr(begin, end - begin);
        begin = end + 1;
        if (record.size() < 2 || record[1] != '\t') continue;
        const std::string text = record.substr(2);
        switch (record[0]) {
        case 'R': {
            const std::vector<std::string> f = TabFields(text);
            if (f.size() != 9) break;
            scan.reports.push_back(
                {f[0], f[1], f[2], f[3], atoi(f[4].c_str()), atoi(f[5].c_str()), atoi(f[7].c_str()), f[6], f[8], "\n"});
            last = &scan.reports.back();
            break;
        }
        case 'L':
            if (last) last->text += text + "\n";
            break;
        case 'O': scan.beside += text + "\n"; break;
        case 'P': scan.beside += text; break;
        default: break;  // the header
        }
    }
    return scan;
}

// Reads a log's text, e.g. one write's bytes or a file read elsewhere, through the same reader.
inline LogScan ScanText(const std::string& text)
{
    const std::string folder = NewScratchFolder("brelvane-report-");
    if (folder.empty()) return {};
    const std::string path = (std::filesystem::path(folder) / "Brelvane.log").string();
    bool written;
    {
        std::ofstream file(path, std::ios::binary);
        written = bool(file.write(text.data(), std::streamsize(text.size())).flush());
    }
    LogScan scan = written ? ScanLog(path) : LogScan{};
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    EXPECT_TRUE(scan.read) << "the report reader failed on " << text;
    return scan;
}

// The whole reports in a log's text, in order.
inline std::vector<Report> ParseReports(const std::string& text)
{
    return ScanText(text).reports;
}

// The whole reports of the log at `path`, in order. A report still being written is left out.
inline std::vector<Report> ReadReports(const std::string& path)
{
    LogScan scan = ScanLog(path);
    EXPECT_TRUE(scan.read) << "the report reader failed on " << path;
    return std::move(scan.reports);
}

// What the log at `path` holds besides its header line and its whole reports; empty when nothing.
inline std::string TextBesideReports(const std::string& path)
{
    return ScanLog(path).beside;
}

// The window of the plane as a report prints it: the top-left corner, then the bottom-right one.
inline std::string WindowText(const ViewWindow& view)
{
    char text[128];
    snprintf(text, sizeof text, "(%.3f,%.3fi)(%.3f,%.3fi)", view.xMin, view.yMax, view.xMax, view.yMin);
    return text;
}

// Checks the names, the window and the limit of a report.
inline void ExpectReport(const Report& report, const std::string& fractal, const std::string& colormap,
                         const std::string& window, int iterations)
{
    EXPECT_EQ(report.fractal, fractal);
    EXPECT_EQ(report.colormap, colormap);
    EXPECT_EQ(report.window, window);
    EXPECT_EQ(report.iterations, iterations);
}
