#pragma once
// The update from the terminal (lumo-update --headless): a console
// application, no display needed. It installs the USB driver (the emulated
// instrument with --emulate, libusb otherwise), runs one CHeadlessSession and
// ends with its outcome: exit code 0 after "Update completed successfully.",
// 1 with the error text on stderr otherwise.
//
// Threads: the toolkit's main thread; the transport adds its own.

#include <memory>

#include <wx/app.h>

#include "app/command_line.h"
#include "app/driver_setup.h"
#include "app/update_finished.h"

class CHeadlessProgress;
class CHeadlessSession;

/// Exit code of a failed update.
inline constexpr int kExitFailed = 1;

class CHeadlessApp : public wxAppConsole, public IUpdateFinished {
public:
    explicit CHeadlessApp(SCommandLine commandLine);
    ~CHeadlessApp() override;

    /// Installs the driver and starts the session; a failure is remembered
    /// for OnRun. Does not parse the command line again. Returns true.
    bool OnInit() override;
    /// Runs the event loop until the session's outcome is decided; returns
    /// the exit code.
    int OnRun() override;
    /// Ends the session, then takes the driver out.
    int OnExit() override;

    /// IUpdateFinished: the engine reports a completed update.
    void UpdateFinished() override;

    /// The emulated instrument of --emulate, or null.
    Lumo::Emulator::CInstrument* GetInstrument() const { return m_driver.instrument.get(); }

private:
    void Report(int exitCode, const std::string& text);

    SCommandLine m_commandLine;
    SDriverSetup m_driver;
    std::unique_ptr<CHeadlessProgress> m_progress;
    std::unique_ptr<CHeadlessSession> m_session;
    int m_exitCode = kExitFailed;
    bool m_startFailed = false;
};

/// Runs the headless update with `commandLine` (already parsed); `program` is
/// argv[0]. Returns the process exit code. Call instead of the window's
/// wxEntry, before the toolkit has started.
int RunHeadless(const SCommandLine& commandLine, const char* program);
