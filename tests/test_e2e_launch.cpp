// How the viewers under test start: by the full path of the programs they mean.
#include "e2e_support.h"

#include <sys/stat.h>

#include <fstream>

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
