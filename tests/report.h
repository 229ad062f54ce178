// The tests' view of the render reports in a log: read by the scripts' own reader, scripts/report.awk,
// so that the tests and the scripts cannot read a log differently.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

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

// Reads the log at `path` through the reader. A log that does not exist holds no report.
inline LogScan ScanLog(const std::string& path)
{
    LogScan scan;
    const std::string command = "awk -f " + ShellQuoted(reportReader) + " " + ShellQuoted(path);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return scan;
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    scan.read = pclose(pipe) == 0;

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
    char path[] = "/tmp/brelvane-report-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* file = fdopen(fd, "w");
    const bool written = file && fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file) fclose(file);
    LogScan scan = written ? ScanLog(path) : LogScan{};
    unlink(path);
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
