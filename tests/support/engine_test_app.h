#pragma once
// The application object of the engine's tests: counts completed updates.
#include <wx/app.h>

#include "engine/update_finished.h"

class CEngineTestApp : public wxAppConsole, public IUpdateFinished {
public:
    void UpdateFinished() override { ++s_finished; }

    /// UpdateFinished calls since the start of the run.
    static int s_finished;
};
