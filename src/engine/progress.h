#pragma once
// The reporting interface of the update engine, the image transfer and the
// image check: how they tell the user what is happening. The window and the
// terminal run implement it. All calls on the GUI thread.

#include <wx/string.h>

class IProgress {
public:
    /// Sets the progress gauge, 0 to 100.
    virtual void SetPercent(int percent) = 0;
    /// An error or progress text (the window shows it in the status line).
    virtual void ShowMessage(const wxString& text) = 0;
    /// A lasting state text for the status line.
    virtual void ShowStatus(const wxString& text) = 0;
    /// The version line (the OS carried in the embedded image).
    virtual void ShowVersion(const wxString& text) = 0;
    /// Enables or disables the Update button.
    virtual void EnableUpdate(bool enable) = 0;

protected:
    ~IProgress() = default;
};
