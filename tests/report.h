// The tests' one reader of the render report that the loop writes to Brelvane.log: a blank line,
// then the names and the time, the window and the limit, and the pixel counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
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

// A whole report. The window's corners must be numbers with three decimals: a "nan" or an "inf"
// makes the report unreadable.
inline const std::regex& ReportPattern()
{
    static const std::regex pattern(
        "\n  Fractal '([^'\n]*)' with '([^'\n]*)' colormap calculated in (\\d+\\.\\d\\d) seconds\n"
        "  Rendering a complex window of "
        "(\\(-?\\d+\\.\\d{3},-?\\d+\\.\\d{3}i\\)\\(-?\\d+\\.\\d{3},-?\\d+\\.\\d{3}i\\)) with (-?\\d+) iterations\\.\n"
        "  Fractal pixels: (\\d+)\\((\\d+\\.\\d\\d)%\\)\\. Non-fractal pixels: (\\d+)\\((\\d+\\.\\d\\d)%\\)\n");
    return pattern;
}

// The whole reports of a log, in order. A report still being written is left out.
inline std::vector<Report> ParseReports(const std::string& log)
{
    std::vector<Report> reports;
    for (std::sregex_iterator at(log.begin(), log.end(), ReportPattern()), end; at != end; ++at) {
        const std::smatch& m = *at;
        reports.push_back(
            {m[1], m[2], m[3], m[4], std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[8]), m[7], m[9], m[0]});
    }
    return reports;
}

// What a log holds besides its header line and its whole reports; empty when nothing.
inline std::string TextBesideReports(const std::string& log)
{
    return std::regex_replace(log.substr(log.find('\n') + 1), ReportPattern(), "");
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
