// Shared by the tests of the installed tree and of the package: the files an installation holds, and
// the developer notes' account of the validators' findings that stay.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "command.h"

#ifndef BRELVANE_VIEWER_INSTALLED
#error "BRELVANE_VIEWER_INSTALLED must name where the viewer's shared object goes below the prefix"
#endif
#ifndef BRELVANE_SOURCE_DIR
#error "BRELVANE_SOURCE_DIR must name the source directory, whose DEVELOPERS.md explains the findings that stay"
#endif

// Every file an installation puts below its prefix, and nothing else.
static const char* const installedFiles[] = {
    "bin/brelvane",
    BRELVANE_VIEWER_INSTALLED,
    "share/applications/brelvane.desktop",
    "share/metainfo/org.brelvane.brelvane.metainfo.xml",
    "share/man/man6/brelvane.6.gz",
    "share/doc/brelvane/copyright",
    "share/doc/brelvane/changelog.gz",
    "share/icons/hicolor/16x16/apps/brelvane.png",
    "share/icons/hicolor/24x24/apps/brelvane.png",
    "share/icons/hicolor/32x32/apps/brelvane.png",
    "share/icons/hicolor/48x48/apps/brelvane.png",
    "share/icons/hicolor/128x128/apps/brelvane.png",
    "share/icons/hicolor/256x256/apps/brelvane.png",
    "share/icons/hicolor/scalable/apps/brelvane.svg",
};

// The Validators section of DEVELOPERS.md; empty when it has none.
inline std::string ValidatorsSection()
{
    const std::string notes = ReadFile(BRELVANE_SOURCE_DIR "/DEVELOPERS.md");
    const size_t section = notes.find("\n## Validators\n");
    if (section == std::string::npos) return "";
    return notes.substr(section, notes.find("\n## ", section + 1) - section);
}

// Whether the Validators section names a finding, word for word between backticks: a finding that
// stays must be one a reader can look up there, with the reason it stays.
inline bool DeveloperNotesExplain(const std::string& finding)
{
    return ValidatorsSection().find("`" + finding + "`") != std::string::npos;
}

// Holds an AppStream validator's report to the project's rule: an error always fails, and any other
// finding fails unless the developer notes explain it. A newer validator may add a rule the program cannot meet,
// such as a homepage it does not have.
//
// Each finding is a line of its own, maybe indented: "E: ", "W: ", "I: " or "P: ", the component's id and
// where in the file, then the finding as the notes must name it, e.g. "W: org.brelvane.brelvane:~:
// url-homepage-missing" or "I: org.brelvane.brelvane:23: unknown-tag developer".
inline void ExpectOnlyExplainedAppstreamFindings(const CommandResult& check)
{
    bool warned = false;
    std::istringstream lines(check.output + check.errors);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of(' '));
        const bool finding = line.size() > 3 && line.find_first_of("EWIP") == 0 && line.compare(1, 2, ": ") == 0;
        if (!finding) continue;
        const size_t text = line.find(": ", 3);
        if (text == std::string::npos || line[0] == 'E') {
            ADD_FAILURE() << line;
            continue;
        }
        warned = warned || line[0] == 'W';
        EXPECT_TRUE(DeveloperNotesExplain(line.substr(text + 2)))
            << "DEVELOPERS.md's Validators section does not explain " << line;
    }
    // The validator fails on warnings alone with status 3; a pass despite a warning, or any other status,
    // means it did not read the files as this check does.
    EXPECT_EQ(check.status, warned ? 3 : 0) << check.output << check.errors;
}
