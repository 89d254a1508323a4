#pragma once
// The program's only window: a small fixed-size dialog built from the
// embedded layout. Shows the OS version carried in the embedded image, one
// status line, the Update button and the progress gauge; reports for the
// update engine and the image transfer through IProgress.
//
// Threads: GUI thread only, like everything the window calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "engine/progress.h"
#include "app/history/update_history.h"
#include "app/stack/update_stack.h"
#include "engine/update_observer.h"

class CUpdateEngine;
class wxButton;
class wxGauge;
class wxPanel;
class wxStaticText;

namespace Brom::Port {
class CPortUSB;
class CPortUSBEventEx;
}
namespace Brom::USB {
class CEvent;
class CFactory;
}

/// Build number of this program, shown as "b<number>" in the window's
/// top-left corner.
inline constexpr int kToolBuildNumber = LUMO_BUILD_NUMBER;

class CImageTransferFrame : public wxDialog, public IProgress, private IUpdateObserver {
public:
    /// Builds the window (layout, build label, icon), creates the USB stream
    /// factory, the USB port and the update engine, loads the OS image
    /// `image` and runs its start-up check; on success the window is centred
    /// on the screen. `image` is the program's embedded image; a span without
    /// data stands for a missing one (kFindResourceError), an empty span for
    /// an empty one (kLoadResourceError), and one too large for the 32-bit
    /// image size gives kLockResourceError; each is shown in the status line.
    /// The bytes must outlive the window; they are never copied or freed.
    ///
    /// The USB driver must be installed before (the application does it).
    /// When the transport cannot start, its error stays in the status line
    /// and the window works on without a port or engine. `traceFile`
    /// non-empty: the port writes its wire trace there; a file that cannot
    /// be written is reported in the status line the same way.
    CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size,
                        std::span<const uint8_t> image, const std::string& traceFile = {});
    /// Deletes the engine, the port and the factory, in that order, first.
    ~CImageTransferFrame() override;

    // IProgress
    void SetPercent(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

    /// The update completed: lets the computer sleep again, turns the button
    /// into an enabled "Done" whose click closes the window, and names the
    /// OS now installed on the line below the gauge.
    void UpdateFinished();

    /// Records each update attempt in `history` from now on: its start when
    /// the engine accepts the update, its end when it completes, when the
    /// instrument is ready again after a failure, or when the window goes.
    void SetHistory(std::unique_ptr<CUpdateHistory> history) { m_history = std::move(history); }
    /// How often the line below the gauge is redrawn while an update runs
    /// (an instrument that restarts reports nothing).
    static constexpr int kProgressLineMs = 250;
    /// The id of the progress line's timer (its events reach only this window).
    static constexpr int kProgressTimerId = wxID_HIGHEST + 1;
    /// The id of the driver watch's timer.
    static constexpr int kDriverWatchTimerId = wxID_HIGHEST + 2;

    /// Texts of the image resource failures, shown in the status line.
    static constexpr const char* kFindResourceError = "ERROR: FindResource: Unable to find resource.";
    static constexpr const char* kLoadResourceError =
        "ERROR: LoadResource: Unable to load bin file resource.";
    static constexpr const char* kLockResourceError =
        "ERROR: LockResource: Unable to lock bin file resource.";

private:
    // IUpdateObserver: the cause of a failure, for the history.
    void OnUpdatePhase(EUpdatePhase) override {}
    void OnUpdateBytes(uint32_t, uint32_t) override {}
    void OnUpdateEnded(const SUpdateEnd& end) override;

    void OnUpdateButton(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnProgressTimer(wxTimerEvent& event);
    /// A USB result from the stream factory: its text to the status line.
    void OnUsbResult(Brom::USB::CEvent& event);
    /// Another application holds the instrument: a message box says so.
    void OnDeviceInUse(Brom::Port::CPortUSBEventEx& event);
    /// While the status line asks for an instrument: whether the system sees
    /// one that no driver of ours serves, and the status line says which.
    void OnDriverWatch(wxTimerEvent& event);

    // Construction steps.
    void LoadLayout();
    void ReserveStatusLines();
    void CreateBuildLabel();
    /// The line below the gauge, in the panel's sizer after the gauge.
    void CreateProgressLine();
    /// Shows on the line below the gauge what the update does now: while
    /// data goes out, the percentage, the bytes the instrument acknowledged
    /// of the total and the time left; while the instrument restarts, the
    /// seconds waited; otherwise nothing (and after success, the OS
    /// installed, set by UpdateFinished).
    void UpdateProgressLine();
    void SetProgressLine(const wxString& text);
    /// Factory, port (with the wire trace) and engine; false with the reason
    /// in `error` when the transport cannot start (then there is neither
    /// port nor engine) or the trace file cannot be written (then both
    /// exist, without a trace).
    bool CreateUsbObjects(const std::string& traceFile, wxString& error);
    bool TakeImage(std::span<const uint8_t> image);

    // What the window asks of the update engine; the engine's LoadOsImage,
    // StartUpdate and IsBusy are called from these three and nowhere else.
    bool CheckImage();
    void StartUpdate();
    bool IsUpdateBusy() const;
    /// Ends the attempt the history has open, if any.
    void EndAttempt(const char* result, int exitCode, const std::string& error);

    wxPanel* m_panel = nullptr;            ///< ID_PANEL, from the layout
    wxStaticText* m_statusText = nullptr;  ///< ID_STATIC_TEXT: the status line
    int m_statusWidth = -1;                ///< the status line's width; longer texts wrap
    wxStaticText* m_versionText = nullptr; ///< ID_OS_STATIC_TEXT: the image's OS version
    wxStaticText* m_buildLabel = nullptr;  ///< the tool's build number
    wxGauge* m_gauge = nullptr;            ///< ID_PROGRESS_BAR, 0 to 100
    wxButton* m_updateButton = nullptr;    ///< ID_UPDATE_BUTTON
    wxStaticText* m_progressLine = nullptr; ///< below the gauge: figures of the running update
    wxTimer m_progressTimer;               ///< redraws the progress line while an update runs
    /// The data phase's start (time and bytes), for the time left.
    bool m_dataStarted = false;
    std::chrono::steady_clock::time_point m_dataStart;
    uint32_t m_dataStartBytes = 0;
    /// The current restart's start; restarting when set.
    bool m_restarting = false;
    std::chrono::steady_clock::time_point m_restartStart;
    bool m_done = false;                   ///< the update completed; a click closes
    wxTimer m_driverWatch{this, kDriverWatchTimerId}; ///< OnDriverWatch, every 2 s

    // Owned; created in this order, deleted in the reverse order. Null when
    // the transport could not start.
    CUpdateStack m_stack; ///< USB stream factory, port and update engine
    std::unique_ptr<CUpdateHistory> m_history; ///< null: attempts are not recorded
    std::string m_lastError;                   ///< the last "ERROR..." text shown
    std::string m_lastCause;                   ///< the short name of the last failure's cause

    /// The embedded OS image; belongs to the program, never freed. Empty
    /// until the image has been found and taken.
    const uint8_t* m_imageBytes = nullptr;
    uint32_t m_imageSize = 0;

    wxDECLARE_EVENT_TABLE();
};
