#pragma once
// Collects the wxLogTrace lines of one trace mask while it lives (it is the
// active log target meanwhile). GUI thread.

#include <string>
#include <vector>

#include <wx/log.h>

namespace LumoTest {

class CTraceCapture : public wxLog {
public:
    explicit CTraceCapture(const char* mask) : m_mask(mask)
    {
        wxLog::AddTraceMask(m_mask);
        m_previous = wxLog::SetActiveTarget(this);
    }
    ~CTraceCapture() override
    {
        wxLog::SetActiveTarget(m_previous);
        wxLog::RemoveTraceMask(m_mask);
    }
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;

    /// True when some line contains `part`.
    bool Has(const std::string& part) const
    {
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    std::vector<std::string> lines;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& text) override { lines.push_back(text.ToStdString()); }

private:
    const char* m_mask;
    wxLog* m_previous = nullptr;
};

} // namespace LumoTest
