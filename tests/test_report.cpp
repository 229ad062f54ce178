// The one reader of the render reports, scripts/report.awk, on logs written by hand: what counts as a
// whole report, and what the scripts' functions, which call it too, make of it.
#include <cstdio>

#include "support.h"
#ifndef _WIN32
#include "command.h"
#endif

using ReportReaderTest = ScratchDirTest;

// Joins a fixed header line and fixed reports into small logs, writes them as Brelvane.log, and
// compares what comes back with the same pieces. ScanLog is checked for which text counts as a
// report and which is left over, ReadReports for the fields, and the shell functions for their
// printed output. Each report opens with a blank line and ends with a line break, so cutting one
// character off either end spoils it.
static const char header[] = "Brelvane with Kestova v0.90 - 2026-12-25 10:00:00\n";
static const char startReport[] =
    "\n  Fractal 'Mandelbrot-OpenMP' with 'Red plasma' colormap calculated in 0.12 seconds\n"
    "  Rendering a complex window of (-2.200,1.200i)(1.000,-1.200i) with 1000 iterations.\n"
    "  Fractal pixels: 154295(19.62%). Non-fractal pixels: 632137(80.38%)\n";
// The extreme values: an iteration count 47 below the largest 32-bit int, corners printed as
// negative zero, and no escaped pixels at all.
static const char deepReport[] =
    "\n  Fractal 'Mandelbrot' with 'Fire' colormap calculated in 12.34 seconds\n"
    "  Rendering a complex window of (-0.000,0.000i)(-0.000,-0.000i) with 2147483600 iterations.\n"
    "  Fractal pixels: 786432(100.00%). Non-fractal pixels: 0(0.00%)\n";
static const char nanReport[] = "\n  Fractal 'Mandelbrot' with 'Fire' colormap calculated in 0.01 seconds\n"
                                "  Rendering a complex window of (nan,1.200i)(1.000,-1.200i) with 1000 iterations.\n"
                                "  Fractal pixels: 0(0.00%). Non-fractal pixels: 786432(100.00%)\n";

// Binary mode keeps each line break a single byte on Windows too, so text read back can equal the
// literals. Opening with w empties the log of the case before.
static void WriteLog(const std::string& text)
{
    FILE* file = fopen("Brelvane.log", "wb");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

TEST_F(ReportReaderTest, TakesWholeReportsOnlyAndLeavesTheRestBeside)
{
    // Lacks only the line break after the last line, as when the writer is caught just before
    // finishing.
    const std::string start = startReport, deep = deepReport, unfinished = start.substr(0, start.size() - 1);
    // What is neither a complete header nor a whole report is expected in beside, byte for byte.
    // The size of header counts its terminating zero, so taking 2 off drops the line break as
    // well.
    const struct {
        const char* what;
        std::string log;
        size_t reports;
        std::string beside;
    } cases[] = {
        {"a header alone", header, 0, ""},
        {"an empty log", "", 0, ""},
        {"a header still being written", std::string(header, sizeof header - 2), 0,
         std::string(header, sizeof header - 2)},
        {"two reports", header + start + deep, 2, ""},
        {"the last one still being written: no line break after its last line", header + start + unfinished, 1,
         unfinished},
        {"a corner that is not a number", header + std::string(nanReport) + start, 1, nanReport},
        {"a report without the blank line that opens it", header + start.substr(1), 0, start.substr(1)},
        {"other text between two reports", header + start + "a note\n" + deep, 2, "a note\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLog(c.log);
        const LogScan scan = ScanLog("Brelvane.log");
        EXPECT_TRUE(scan.read);
        EXPECT_EQ(scan.reports.size(), c.reports);
        EXPECT_EQ(scan.beside, c.beside);
    }
    // A missing log must read like an empty one, not as a failure.
    std::remove("Brelvane.log");
    const LogScan none = ScanLog("Brelvane.log");
    EXPECT_TRUE(none.read && none.reports.empty() && none.beside.empty()) << "a log that does not exist";
}

TEST_F(ReportReaderTest, GivesEveryFieldAsPrinted)
{
    WriteLog(header + std::string(startReport) + deepReport);
    const std::vector<Report> reports = ReadReports("Brelvane.log");
    ASSERT_EQ(reports.size(), 2u);
    const Report& r = reports[1];
    // Joined into one string so that a single comparison covers the fields; seconds, window and
    // percentages stay text, which keeps the sign of -0.000.
    EXPECT_EQ(r.fractal + "|" + r.colormap + "|" + r.seconds + "|" + r.window + "|" + std::to_string(r.iterations) +
                  "|" + std::to_string(r.inSet) + "|" + r.inSetPercent + "|" + std::to_string(r.escaped) + "|" +
                  r.escapedPercent,
              "Mandelbrot|Fire|12.34|(-0.000,0.000i)(-0.000,-0.000i)|2147483600|786432|100.00|0|0.00");
    EXPECT_EQ(reports[0].colormap, "Red plasma");
    // The text includes the opening blank line and the final line break.
    EXPECT_EQ(reports[0].text, startReport);
}

// What the scripts call: the fields a line, the count, and the last report's lines.
TEST_F(ReportReaderTest, ScriptsFunctionsGiveTheFieldsTheCountAndTheLastReport)
{
#ifdef _WIN32
    GTEST_SKIP() << "the scripts' shell functions are Linux's: scripts/viewer-session.sh is a bash script";
#else
    // The cut-off third report must change neither the count of 2 nor which report is last.
    WriteLog(header + std::string(startReport) + deepReport + "\n  Fractal 'Mandelbrot' with");
    // The path after the quoted command becomes bash's $0, which the command sources. The && chain
    // makes status 0 mean that every step succeeded.
    const CommandResult result = RunCommand(std::string("bash -c '. \"$0\" && report_fields Brelvane.log && "
                                                        "report_count Brelvane.log && report_last Brelvane.log' ") +
                                                viewerSession,
                                            dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    // Fields are separated by tabs, and the last report comes without its opening blank line,
    // hence substr(1).
    EXPECT_EQ(
        result.output,
        "Mandelbrot-OpenMP\tRed plasma\t0.12\t(-2.200,1.200i)(1.000,-1.200i)\t1000\t154295\t19.62\t632137\t80.38\n"
        "Mandelbrot\tFire\t12.34\t(-0.000,0.000i)(-0.000,-0.000i)\t2147483600\t786432\t100.00\t0\t0.00\n"
        "2\n" +
            std::string(deepReport).substr(1));
#endif
}
