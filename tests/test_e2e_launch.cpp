// How the viewers under test start: as a user runs them, with the OpenMP runtime the program sets up
// itself rather than the tests' small team, and by the full path of the programs they mean.
#include "e2e_support.h"

#include <omp.h>
#include <sys/stat.h>

#include <fstream>

#include "launcher/launcher.h"

using LaunchTest = EndToEndTest;

// The viewer's renderers agree at the team this machine gives them: the OpenMP image, taken while
// nothing else is on the screen, is the serial renderer's, shown after an image of other colours.
TEST_F(LaunchTest, AsAUserRunsItTheOpenMPImageIsTheSerialOne)
{
    ViewerLaunch launch;
    launch.asUserRunsIt = true;
    viewer->Start(launch);
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    const Report first = viewer->NextReport();
    ExpectReport(first, "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectStartCounts(first);
    ASSERT_EQ(viewer->WaitForImage(ExpectedImage(4)), "");
    const Image openMP = viewer->Screenshot();

    // The serial renderer and another colormap in one batch, so one render, then Plasma again.
    viewer->Freeze();
    viewer->Keys("Down Left");
    viewer->Thaw();
    ExpectReport(viewer->NextReport(), "Mandelbrot", "Blue plasma", startWindowText, 1000);
    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(3)), "");
    viewer->Keys("Right");
    const Report serial = viewer->NextReport();
    ExpectReport(serial, "Mandelbrot", "Plasma", startWindowText, 1000);
    ExpectStartCounts(serial);
    EXPECT_EQ(viewer->WaitForImage(openMP), "");

    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
    EXPECT_EQ(viewer->Stderr(), "");
}

// The CPUs this process may use, which a viewer it starts inherits.
static CpuSet OwnCpus()
{
    CpuSet cpus;
    ReadProcessCpus(cpus);
    return cpus;
}

// Waits until the CPUs' time in /proc/stat has moved on by a tick of each CPU: the viewer's next
// reading is then sure to differ from the one it took before its last report.
static void WaitForTheCpusTimeToMove(const CpuSet& cpus)
{
    const double from = ReadCpuTimes("", cpus).all;
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    while (ReadCpuTimes("", cpus).all < from + double(cpus.count())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the CPUs' time in /proc/stat stands still";
        std::this_thread::sleep_for(pollInterval);
    }
}

// The rest of the line of the probe's output that starts with `key`; "absent" if there is none.
static std::string ProbeLine(const std::string& output, const std::string& key)
{
    const size_t at = ("\n" + output).find("\n" + key);
    if (at == std::string::npos) return "absent";
    const size_t begin = at + key.size();
    return output.substr(begin, output.find('\n', begin) - begin);
}

// The viewer's own phases in the probe (openmp_probe_viewer.cpp), which says before each render how
// often the waiting policy read the CPUs' time and chose since the render before. The first render
// has no reading before it to compare with and takes the choice the program starts with.
TEST_F(LaunchTest, AsAUserRunsItTheWaitingIsDecidedBeforeEveryRender)
{
    const CpuSet cpus = OwnCpus();
    ViewerLaunch launch;
    launch.asUserRunsIt = true;
    launch.command = {BRELVANE_OPENMP_PROBE, "view"};
    viewer->Start(launch);
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    const std::pair<const char*, const char*> steps[] = {{"Down", "Mandelbrot"}, {"Up", "Mandelbrot-OpenMP"}};
    for (const auto& [key, fractal] : steps) {
        WaitForTheCpusTimeToMove(cpus);
        viewer->Keys(key);
        ExpectReport(viewer->NextReport(), fractal, "Plasma", startWindowText, 1000);
    }
    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);

    const std::string out = viewer->Stdout();
    EXPECT_EQ(ProbeLine(out, "env "), "absent") << "the viewer sees an OpenMP variable:\n" << out;
    EXPECT_EQ(ProbeLine(out, "team="), std::to_string(cpus.count())) << out;
    if (BRELVANE_BINDS_THREADS) {
        // One CPU a thread: a list of CPUs has a comma.
        EXPECT_EQ(ProbeLine(out, "proc_bind="), std::to_string(int(omp_proc_bind_close))) << out;
        for (int thread = 0; thread < int(cpus.count()); ++thread)
            EXPECT_EQ(ProbeLine(out, "thread " + std::to_string(thread) + " cpus=").find(','), std::string::npos)
                << out;
    }
    const size_t renders = out.find("render 1:");
    EXPECT_EQ(out.substr(renders == std::string::npos ? out.size() : renders), "render 1: readings=1 choices=0\n"
                                                                               "render 2: readings=1 choices=1\n"
                                                                               "render 3: readings=1 choices=1\n");
}

// ---------------------------------------------------------------------------------------------
// The programs the tests start

// As the shell finds a program on PATH, by an absolute path: the children change directory before
// they start it. This folder holds a program `tool`, and besides it `sub/tool`, a `plain/tool` that
// may not be run and a directory `folder/tool`.
TEST_F(ScratchDirTest, ProgramPathIsAbsoluteAndNamesAProgramTheShellWouldRun)
{
    for (const char* folder : {"sub", "plain", "folder", "folder/tool"}) ASSERT_EQ(mkdir(folder, 0755), 0);
    for (const char* program : {"tool", "sub/tool", "plain/tool"}) std::ofstream(program) << "#!/bin/sh\n";
    for (const char* program : {"tool", "sub/tool"}) ASSERT_EQ(chmod(program, 0755), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string cwd = here;

    struct Case {
        std::string path;
        std::string found;
    };
    const Case cases[] = {
        {":/nonexistent", cwd + "/tool"},  // an empty entry is this folder
        {"/nonexistent:", cwd + "/tool"},
        {"/nonexistent::/nonexistent", cwd + "/tool"},
        {".", cwd + "/tool"},
        {"sub", cwd + "/sub/tool"},
        {"plain:folder:" + cwd + "/sub", cwd + "/sub/tool"},
        {"/nonexistent:plain:folder", ""},
    };
    const std::string saved = getenv("PATH") ? getenv("PATH") : "";
    for (const Case& c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(ProgramPath("tool"), c.found) << "PATH=" << c.path;
    }
    setenv("PATH", saved.c_str(), 1);
}
