#pragma once
// One run from the terminal: the same stream factory, USB port and update
// engine as the window, reporting through a terminal IProgress. It waits for
// the instrument (the one the options name, or any of the model), and then
// either starts the update as soon as the engine enables it (unless the image
// is older than the instrument's OS, or the same, and the options do not
// allow that), or (check only) compares the instrument's OS with the image.
// It learns the phases and the end of the update from the engine's observer
// interface and decides the outcome: success once the engine reports the
// update completed; failure when the update cannot start or the engine
// reports a failure, the instrument cannot be opened, nothing happens for a
// bounded time, or the user stops the run (Interrupt).
//
// Threads: GUI thread (the console event loop) only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <wx/event.h>
#include <wx/timer.h>

#include "engine/progress.h"
#include "app/terminal/run_report.h"
#include "app/history/update_history.h"
#include "app/stack/update_stack.h"
#include "engine/update_observer.h"

class CUpdateEngine;

namespace Brom::Port {
class CPortUSB;
class CPortUSBEventEx;
}
namespace Brom::USB {
class CEvent;
class CFactory;
}

class CHeadlessSession : public wxEvtHandler, public IProgress, public IUpdateObserver {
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
        ImageOlder = 7,      ///< check only: the image is older than the instrument's OS
        RefusedOlder = 8,    ///< the image is older than the instrument's OS; nothing sent
        RefusedSame = 9,     ///< the instrument runs the image's OS already; nothing sent
        Interrupted = 10,    ///< the user stopped the run (Interrupt)
    };

    /// How often the session ticks the display and looks at the time
    /// without progress.
    static constexpr int kWatchIntervalMs = 100;
    /// After a first interrupt once the flash is being erased, a second one
    /// within this time stops the run.
    static constexpr std::chrono::seconds kConfirmInterrupt{5};

    /// How the user asks the run to stop.
    enum class EStopRequest {
        Interrupt = 0, ///< Ctrl-C: once erasing began, only a second one within kConfirmInterrupt stops
        Terminate = 1, ///< stops at once
    };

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
        /// Install an image older than the instrument's OS, or the one it runs.
        bool allowOlder = false;
        bool allowReinstall = false;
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
    /// Also tells `observer` (not owned; it must outlive the session) of the
    /// engine's phases, byte counts and ends, after the session itself.
    /// Before Start.
    void AddObserver(IUpdateObserver& observer) { m_observers.push_back(&observer); }
    /// Records the update attempt in `history` (not owned; null = none):
    /// its start when the instrument accepts the update, its outcome when it
    /// is decided. Check-only runs are not recorded. Before Start.
    void SetHistory(CUpdateHistory* history) { m_history = history; }

    /// Creates the factory, the port and the engine and checks the image.
    /// Returns false with the reason when any of it fails (the outcome is
    /// then Failed). The USB driver must be installed before.
    bool Start(std::string& error);

    /// The user asks the run to stop (a signal). Before the first flash
    /// erase, and for Terminate, the run ends at once: the port is closed and
    /// the outcome is Interrupted. Once erasing has begun, a first Interrupt
    /// only warns (what stopping leaves behind); a second within
    /// kConfirmInterrupt stops. Nothing once the outcome is decided.
    void Interrupt(EStopRequest request);

    EOutcome GetOutcome() const { return m_outcome; }
    /// The process exit code of the outcome (exit_codes.h); kExitFailed while
    /// running.
    int ExitCode() const;
    /// The text that explains a failure; empty otherwise.
    const std::string& FailureText() const { return m_failure; }
    /// The phase the run was in when its outcome was decided.
    ERunPhase EndPhase() const { return m_endPhase; }
    /// What the run ended with, as reported to the run report.
    const SRunOutcome& Outcome() const { return m_summary; }
    /// Called once, when the outcome is decided (from within the engine's or
    /// the port's report: the owner must not close the session from there).
    void SetOnFinished(std::function<void()> onFinished) { m_onFinished = std::move(onFinished); }
    /// Deletes the engine, the port and the factory, as the destructor does;
    /// the outcome and its texts stay. Once it returns, no thread of the
    /// transport queues an event any more: the owner calls it before its
    /// event loop ends, since a console loop that is going away must not be
    /// woken.
    void Close();

    // IProgress: forwarded to the display; every call counts as activity.
    void SetPercent(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

    // IUpdateObserver: the engine's phases and end.
    void OnUpdatePhase(EUpdatePhase phase) override;
    void OnUpdateBytes(uint32_t acknowledged, uint32_t total) override;
    void OnUpdateEnded(const SUpdateEnd& end) override;

private:
    void StartUpdate();
    void CompareVersions();
    void Watch(wxTimerEvent& event);
    void OnUsbResult(Brom::USB::CEvent& event);
    void OnAccessDenied(Brom::Port::CPortUSBEventEx& event);
    /// True when the device in manager slot `index` may be the one this run
    /// is for.
    bool MayBeOurs(int index) const;
    /// Notes the serial number and port of the open instrument.
    void NoteDevice();
    /// Reports a phase to the run report once, when it changes.
    void ShowPhase(ERunPhase phase);
    /// Decides the outcome (once): fills the summary, tells the report and
    /// the owner. `code` names the cause (empty for a run that did not fail).
    /// From then on nothing more reaches the display.
    void Finish(EOutcome outcome, const std::string& code, const std::string& failure);
    void Fail(const std::string& code, const std::string& text) { Finish(EOutcome::Failed, code, text); }
    /// Before StartUpdate: refuses an older or the same image unless
    /// allowed. Returns true when the update may go on.
    bool MayInstall();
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
    EOutcome m_outcome = EOutcome::Running;
    std::string m_failure;
    std::vector<IUpdateObserver*> m_observers;
    std::string m_openRefusal;      ///< why an instrument that may be ours could not be opened
    std::string m_serialNumber;     ///< of the instrument last connected
    std::string m_location;
    SRunOutcome m_summary;
    ERunPhase m_phase = ERunPhase::Finished; ///< the last phase reported; none yet
    ERunPhase m_updatePhase = ERunPhase::Waiting; ///< the engine's phase, Finished excluded
    ERunPhase m_endPhase = ERunPhase::Waiting;
    /// When the last interrupt that only warned came; none yet.
    std::optional<std::chrono::steady_clock::time_point> m_interruptWarned;
    std::function<void()> m_onFinished;
};
