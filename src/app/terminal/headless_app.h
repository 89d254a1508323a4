#pragma once
// The terminal program (lumo-update --headless, --list, --check, --json,
// --device): a console application, no display needed. It installs the USB
// driver (the emulated instruments with --emulate, libusb otherwise), then
// either lists the instruments (as text, or JSON lines with --json), or
// chooses the instrument and runs one CHeadlessSession, and ends with the
// exit code of the outcome (exit_codes.h). A run that did not end as hoped
// prints one error on stderr: what happened, the state the instrument is in
// and what to do next, then the engine's text as the detail. Ctrl-C,
// SIGTERM and SIGHUP go to the session (CHeadlessSession::Interrupt).
//
// Threads: the toolkit's main thread; the transport adds its own.

#include <memory>
#include <span>

#include <wx/app.h>

#include "app/setup/command_line.h"
#include "app/setup/driver_setup.h"
#include "app/setup/exit_codes.h"
#include "app/terminal/stop_signals.h"

class IRunReport;
class CHeadlessSession;
class CUpdateHistory;

class CHeadlessApp : public wxAppConsole {
public:
    /// `image` is the OS image to install (not owned; it must outlive the
    /// application).
    CHeadlessApp(SCommandLine commandLine, std::span<const uint8_t> image);
    ~CHeadlessApp() override;

    /// Installs the driver and lists the instruments (--list), or chooses
    /// the instrument and starts the session; an early end is remembered for
    /// OnRun. Does not parse the command line again. Returns true.
    bool OnInit() override;
    /// Runs the event loop until the session's outcome is decided; returns
    /// the exit code.
    int OnRun() override;
    /// Ends the session, then takes the driver out.
    int OnExit() override;

    /// The first emulated instrument of --emulate, or null.
    Lumo::Emulator::CInstrument* GetInstrument() const { return m_driver.instrument.get(); }

private:
    /// --list: prints every instrument (one JSON line each with --json);
    /// returns the exit code.
    int ListInstruments();
    /// With --device: false (after reporting) when instruments are connected
    /// and none of them may be the one named.
    bool DeviceIsConnected();
    /// Without --device: finds the one instrument to update and narrows
    /// `location` to its port. Returns false (after reporting) when several
    /// are connected.
    bool ChooseInstrument(std::string& location);
    /// Ends the run before the session decided: the error on stderr and,
    /// for --json, the result object with `code`.
    void Report(int exitCode, const char* result, const char* code, const std::string& text);
    /// A stop request from the system.
    void OnStopSignal(EStopSignal signal);
    /// Once the session's outcome is decided, from the event loop: closes
    /// the session's transport, ends the keep-awake, then the loop.
    void EndRun();

    SCommandLine m_commandLine;
    std::span<const uint8_t> m_image;
    SDriverSetup m_driver;
    std::unique_ptr<IRunReport> m_progress;
    std::unique_ptr<CUpdateHistory> m_history;
    std::unique_ptr<CHeadlessSession> m_session;
    int m_exitCode = kExitFailed;
    bool m_ended = false; ///< decided in OnInit: OnRun returns at once
};

/// Runs the terminal program with `commandLine` (already parsed) and the OS
/// `image`; `program` is argv[0]. Returns the process exit code. Call instead
/// of the window's wxEntry, before the toolkit has started.
int RunHeadless(const SCommandLine& commandLine, std::span<const uint8_t> image, const char* program);
