#pragma once
// One run from the terminal: the same stream factory, USB port and update
// engine as the window, reporting through a terminal IProgress. It waits for
// the instrument (the one the options name, or any of the model), and then
// either starts the update as soon as the engine enables it, or (check only)
// compares the instrument's OS with the image. It decides the outcome:
// success once the engine reports the update completed; failure when the
// update cannot start, the engine falls back to its error state, the transfer
// stops, the instrument cannot be opened, or nothing happens for a bounded
// time.
//
// Threads: GUI thread (the console event loop) only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <wx/event.h>
#include <wx/timer.h>

#include "app/progress.h"
#include "app/run_report.h"
#include "app/update_history.h"
#include "app/update_stack.h"

class CUpdateEngine;

namespace Brom::Port {
class CPortUSB;
class CPortUSBEventEx;
}
namespace Brom::USB {
class CEvent;
class CFactory;
}

class CHeadlessSession : public wxEvtHandler, public IProgress {
public:
    /// How the run ended (Running until then).
    enum class EOutcome {
        Running = 0,
        Succeeded = 1,       ///< the update completed
        UpToDate = 2,        ///< check only: the instrument runs the image's OS
        UpdateAvailable = 3, ///< check only: the instrument's OS differs
        Failed = 4,          ///< the update failed or could not start
        NoInstrument = 5,    ///< no instrument became ready within the wait
        CannotOpen = 6,      ///< the instrument could not be opened
    };

    /// How often the session looks at the engine.
    static constexpr int kWatchIntervalMs = 100;

    struct SOptions {
        /// Longest time without any report before the run is given up.
        std::chrono::milliseconds quietLimit = std::chrono::seconds(60);
        /// Wire trace file, or empty.
        std::string traceFile;
        /// The instrument to use: its serial number, or the USB port it is
        /// plugged into; both empty = the first instrument of the model.
        std::string serialNumber;
        std::string location;
        /// Only compare the instrument's OS with the image; write nothing.
        bool checkOnly = false;
    };

    /// `display` shows what the user sees; `image` is the OS image to send
    /// (not owned; it must outlive the session). Nothing starts before Start.
    CHeadlessSession(IProgress& display, std::span<const uint8_t> image, SOptions options);
    /// Deletes the engine, the port and the factory, in that order.
    ~CHeadlessSession() override;
    CHeadlessSession(const CHeadlessSession&) = delete;
    CHeadlessSession& operator=(const CHeadlessSession&) = delete;

    /// Also reports phases, acknowledged bytes and the outcome to `report`
    /// (not owned; null = none). Before Start.
    void SetRunReport(IRunReport* report) { m_report = report; }
    /// Records the update attempt in `history` (not owned; null = none):
    /// its start when the instrument accepts the update, its outcome when it
    /// is decided. Check-only runs are not recorded. Before Start.
    void SetHistory(CUpdateHistory* history) { m_history = history; }

    /// Creates the factory, the port and the engine and checks the image.
    /// Returns false with the reason when any of it fails (the outcome is
    /// then Failed). The USB driver must be installed before.
    bool Start(std::string& error);

    /// The engine reported a completed update (through the application).
    void UpdateFinished();

    EOutcome GetOutcome() const { return m_outcome; }
    /// The process exit code of the outcome (exit_codes.h); kExitFailed while
    /// running.
    int ExitCode() const;
    /// The text that explains a failure; empty otherwise.
    const std::string& FailureText() const { return m_failure; }
    /// What the run ended with, as reported to the run report.
    const SRunOutcome& Outcome() const { return m_summary; }
    /// Called once, when the outcome is decided.
    void SetOnFinished(std::function<void()> onFinished) { m_onFinished = std::move(onFinished); }

    // IProgress: forwarded to the display; every call counts as activity.
    void SetPercent(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

private:
    void StartUpdate();
    void CompareVersions();
    void Watch(wxTimerEvent& event);
    void OnUsbResult(Brom::USB::CEvent& event);
    void OnAccessDenied(Brom::Port::CPortUSBEventEx& event);
    /// True when the device in manager slot `index` may be the one this run
    /// is for.
    bool MayBeOurs(int index) const;
    void UpdatePhase();
    /// Reports a phase to the run report once, when it changes.
    void ShowPhase(ERunPhase phase);
    /// Decides the outcome (once): fills the summary, tells the report and
    /// the owner.
    void Finish(EOutcome outcome, const std::string& failure);
    void Fail(const std::string& text) { Finish(EOutcome::Failed, text); }
    /// A slot whose device another program holds (open refused), or -1.
    int HeldSlot() const;
    /// The failure text for a held instrument, naming the holder if known.
    std::string InUseText(int index) const;
    /// The connected instrument as the history records it.
    CUpdateHistory::SInstrument HistoryInstrument() const;
    void Touch() { m_lastActivity = std::chrono::steady_clock::now(); }

    IProgress& m_display;
    IRunReport* m_report = nullptr;
    CUpdateHistory* m_history = nullptr;
    std::span<const uint8_t> m_image;
    SOptions m_options;
    CUpdateStack m_stack; ///< USB stream factory, port and update engine
    wxTimer m_watch;
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_updateRequested = false; ///< StartUpdate (or the comparison) is queued or was called
    bool m_updateStarted = false;   ///< the engine accepted StartUpdate
    bool m_enabled = false;         ///< the engine enables the update (knows the versions)
    EOutcome m_outcome = EOutcome::Running;
    std::string m_failure;
    std::string m_lastText;         ///< the last text shown, for a failure
    std::string m_openRefusal;      ///< why an instrument that may be ours could not be opened
    std::string m_serialNumber;     ///< of the instrument last connected
    std::string m_location;
    SRunOutcome m_summary;
    ERunPhase m_phase = ERunPhase::Finished; ///< the last phase reported; none yet
    std::function<void()> m_onFinished;
};
