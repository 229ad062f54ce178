// End-to-end fixture: a scratch directory and the real viewer to run in it, started by the test in
// its folder `viewer` on an X server of its own (viewer_process.h). The expected images and windows
// are computed in this process, from the start view.
#pragma once

#include <optional>

#include "command.h"
#include "viewer_process.h"

class EndToEndTest : public ScratchDirTest {
  protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        viewer.emplace(dir, dir + "/viewer");
        ResetView();
        maxIterations = 1000;
    }

    void TearDown() override
    {
        viewer.reset();
        ScratchDirTest::TearDown();
    }

    std::optional<ViewerProcess> viewer;
};
