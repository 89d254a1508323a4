#pragma once
// An IProgress that prints each text it is shown as one line, so the tool
// shows what the window would show.
#include <cstdio>

#include "engine/progress.h"

class CConsoleProgress final : public IProgress {
public:
    /// Writes to `out` (not owned).
    explicit CConsoleProgress(FILE* out) : m_out(out) {}

    void SetPercent(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

private:
    void Line(const wxString& text);

    FILE* m_out;
};
