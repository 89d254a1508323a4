#pragma once
// An IProgress that records every call, for any test of a layer that reports
// to the user (image check, transfer sequencer, engine, the whole stack).
// GUI thread, like the interface.

#include <string>
#include <vector>

#include "engine/progress.h"

namespace LumoTest {

class CRecordingProgress final : public IProgress {
public:
    void SetPercent(int percent) override
    {
        percents.push_back(percent);
        calls.push_back("percent: " + std::to_string(percent));
    }
    void ShowMessage(const wxString& text) override
    {
        messages.push_back(text.ToStdString());
        texts.push_back(text.ToStdString());
        calls.push_back("message: " + text.ToStdString());
    }
    void ShowStatus(const wxString& text) override
    {
        texts.push_back(text.ToStdString());
        calls.push_back("status: " + text.ToStdString());
    }
    void ShowVersion(const wxString& text) override
    {
        version = text.ToStdString();
        calls.push_back("version: " + text.ToStdString());
    }
    void EnableUpdate(bool enable) override
    {
        enabled = enable;
        calls.push_back(enable ? "enable" : "disable");
    }

    /// Every call in order: "percent: N", "message: T", "status: T",
    /// "version: T", "enable", "disable".
    std::vector<std::string> calls;
    std::vector<int> percents;
    /// ShowMessage's texts.
    std::vector<std::string> messages;
    /// The status line's texts in order (ShowMessage and ShowStatus).
    std::vector<std::string> texts;
    /// The version line and the Update button as they stand.
    std::string version;
    bool enabled = false;
};

} // namespace LumoTest
