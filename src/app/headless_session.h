#pragma once
// One update from the terminal: the same stream factory, USB port and update
// engine as the window, reporting through a terminal IProgress. It waits for
// the instrument, starts the update as soon as the engine enables it, and
// decides the outcome: success once the engine reports the update completed;
// failure when the update cannot start, the engine falls back to its error
// state, the transfer stops, another application holds the instrument, or
// nothing happens for a bounded time.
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
    enum class EOutcome { Running, Succeeded, Failed };

    /// Product code of the instrument model the port accepts.
    static constexpr int32_t kProductCode = 12;
    /// How often the session looks at the engine.
    static constexpr int kWatchIntervalMs = 100;

    struct SOptions {
        /// Longest time without any report before the run is given up.
        std::chrono::milliseconds quietLimit = std::chrono::seconds(60);
        /// Wire trace file, or empty.
        std::string traceFile;
    };

    /// `display` shows what the user sees; `image` is the OS image to send
    /// (not owned; it must outlive the session). Nothing starts before Start.
    CHeadlessSession(IProgress& display, std::span<const uint8_t> image, SOptions options);
    /// Deletes the engine, the port and the factory, in that order.
    ~CHeadlessSession() override;
    CHeadlessSession(const CHeadlessSession&) = delete;
    CHeadlessSession& operator=(const CHeadlessSession&) = delete;

    /// Creates the factory, the port and the engine and checks the image.
    /// Returns false with the reason when any of it fails (the outcome is
    /// then Failed). The USB driver must be installed before.
    bool Start(std::string& error);

    /// The engine reported a completed update (through the application).
    void UpdateFinished();

    EOutcome GetOutcome() const { return m_outcome; }
    /// The text that explains a failure; empty otherwise.
    const std::string& FailureText() const { return m_failure; }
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
    void Watch(wxTimerEvent& event);
    void OnUsbResult(Brom::USB::CEvent& event);
    void OnAccessDenied(Brom::Port::CPortUSBEventEx& event);
    /// A slot whose device another program holds (open refused), or -1.
    int HeldSlot() const;
    /// The failure text for a held instrument, naming the holder if known.
    std::string InUseText(int index) const;
    void Succeed();
    void Fail(const std::string& text);
    void Touch() { m_lastActivity = std::chrono::steady_clock::now(); }

    IProgress& m_display;
    std::span<const uint8_t> m_image;
    SOptions m_options;
    std::unique_ptr<Brom::USB::CFactory> m_factory;
    std::unique_ptr<Brom::Port::CPortUSB> m_port;
    std::unique_ptr<CUpdateEngine> m_engine;
    wxTimer m_watch;
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_updateRequested = false; ///< StartUpdate is queued or was called
    bool m_updateStarted = false;   ///< the engine accepted StartUpdate
    EOutcome m_outcome = EOutcome::Running;
    std::string m_failure;
    std::string m_lastText;         ///< the last text shown, for a failure
    std::function<void()> m_onFinished;
};
