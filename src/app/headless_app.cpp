/*
 * Runs the update, the version check or the instrument list as a console application and turns the
 * result into the process's exit code. RunHeadless hands the application object to wxEntry, which
 * calls OnInit, OnRun and OnExit in that order. OnInit either settles the result at once and marks
 * m_ended, or starts a session whose end leaves the event loop. OnRun returns the stored code or
 * waits for the session's outcome. Error texts go to stderr, apart from the progress on stdout.
 */
#include "app/headless_app.h"

#include <cstdio>
#include <wx/init.h>

#include "app/device_list.h"
#include "app/headless_progress.h"
#include "app/headless_session.h"
#include "app/history_file.h"
#include "app/json_progress.h"
#include "app/keep_awake.h"
#include "usb/driver/driver.h"

CHeadlessApp::CHeadlessApp(SCommandLine commandLine, std::span<const uint8_t> image)
    : m_commandLine(std::move(commandLine)), m_image(image)
{
}

// Defined here because the header only forward-declares types held by unique_ptr, whose deletion
// needs the full definitions.
CHeadlessApp::~CHeadlessApp() = default;

bool CHeadlessApp::OnInit()
{
    // The base class would parse the command line again: it has been read.
    SetAppName("lumo-update");

    if (m_commandLine.json)
        m_progress = std::make_unique<CJsonProgress>(stdout);
    else
        m_progress = std::make_unique<CHeadlessProgress>(stdout, CHeadlessProgress::IsTerminal(stdout));

    std::string error;
    if (!InstallDriver(m_commandLine, m_driver, error)) {
        // OnInit returns true even after a failure, so that wx goes on to OnRun, which hands back
        // the stored exit code, and to OnExit, which cleans up.
        Report(m_commandLine.emulate ? kExitUsage : kExitFailed, "failed", error);
        return true;
    }
    if (m_commandLine.list) {
        m_exitCode = ListInstruments();
        m_ended = true;
        return true;
    }

    CHeadlessSession::SOptions options;
    options.traceFile = m_commandLine.traceFile;
    options.checkOnly = m_commandLine.check;
    options.quietLimit = std::chrono::seconds(m_commandLine.waitSeconds);
    // The one --device text is either a port or a serial number, so only one of the two options is
    // filled.
    if (IsUsbPortText(m_commandLine.device))
        options.location = m_commandLine.device;
    else
        options.serialNumber = m_commandLine.device;
    if (m_commandLine.device.empty() && !ChooseInstrument(options.location))
        return true;

    // The session gets plain pointers to the reporter and the history, so both are members that
    // OnExit destroys after it.
    m_session = std::make_unique<CHeadlessSession>(*m_progress, m_image, options);
    m_session->SetRunReport(m_progress.get());
    if (!m_commandLine.check) {
        m_history = std::make_unique<CUpdateHistory>(
            DefaultHistoryPath(), CUpdateHistory::SRun{"terminal", CUpdateHistory::DescribeImage(m_image, m_commandLine.imageFile),
                                                       m_commandLine.traceFile, m_commandLine.emulate});
        m_session->SetHistory(m_history.get());
    }
    // An outcome reached before the loop runs has no loop to leave; OnRun looks at the outcome
    // first for that reason.
    m_session->SetOnFinished([this] { ExitMainLoop(); });
    if (!m_session->Start(error)) {
        m_exitCode = m_session->ExitCode();
        std::fflush(stdout);
        std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
        m_ended = true;
        return true;
    }
    // Keep the computer awake until the update is over.
    AllowSleep(false);
    return true;
}

// An empty list still counts as success and gives kExitDone; only a failed listing gives
// kExitFailed.
int CHeadlessApp::ListInstruments()
{
    std::vector<SListedDevice> devices;
    std::string error;
    if (!ListDevices(*m_driver.driver, true, devices, error)) {
        std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
        return kExitFailed;
    }
    if (devices.empty())
        std::printf("No instrument found.\n");
    for (const SListedDevice& device : devices)
        std::printf("%s\n", DescribeListedDevice(device).c_str());
    std::fflush(stdout);
    return kExitDone;
}

// Returns false only for two or more candidates, after reporting them. One candidate fixes the
// location; none, or a failed listing, leaves it empty.
bool CHeadlessApp::ChooseInstrument(std::string& location)
{
    Brom::USB::SDeviceFilter filter;
    filter.products = {CUpdateStack::kProductCode};
    filter.kind = 0;
    std::vector<SListedDevice> devices;
    std::string error;
    if (!ListDevices(*m_driver.driver, false, devices, error))
        return true; // the session reports what the transport finds
    // The pointers refer into devices, which must not change while they are in use.
    std::vector<const SListedDevice*> candidates;
    for (const SListedDevice& device : devices) {
        if (IsUpdateCandidate(device, filter))
            candidates.push_back(&device);
    }
    if (candidates.size() == 1) {
        // Follow this one through its reboots, even when another instrument
        // is plugged in meanwhile.
        location = candidates.front()->info.location;
        return true;
    }
    if (candidates.size() < 2)
        return true; // wait for one to be connected
    std::string list;
    for (const SListedDevice* device : candidates)
        list += "\n  " + DescribeListedDevice(*device);
    Report(kExitUsage, "failed",
           std::to_string(candidates.size()) + " instruments are connected; choose one with --device SERIAL|PORT:" +
               list);
    return false;
}

int CHeadlessApp::OnRun()
{
    if (m_ended)
        return m_exitCode;
    // The outcome may be decided before the loop runs (nothing to wait for).
    if (m_session->GetOutcome() == CHeadlessSession::EOutcome::Running)
        wxAppConsole::OnRun();
    // The loop can end without the session's callback; a run still without an outcome is reported
    // as failed.
    if (m_session->GetOutcome() == CHeadlessSession::EOutcome::Running) {
        Report(kExitFailed, "failed", "ERROR: The update was interrupted.");
        return m_exitCode;
    }
    m_exitCode = m_session->ExitCode();
    if (!m_session->FailureText().empty()) {
        if (auto* text = dynamic_cast<CHeadlessProgress*>(m_progress.get()))
            text->Finish();
        // Flushing stdout first keeps the progress ahead of the error when both streams go to the
        // same place.
        std::fflush(stdout);
        std::fprintf(stderr, "lumo-update: %s\n", m_session->FailureText().c_str());
    }
    return m_exitCode;
}

int CHeadlessApp::OnExit()
{
    // The session goes first because it uses the history, the reporter and the driver; the driver
    // is taken out after its users are gone.
    m_session.reset();
    m_history.reset();
    m_progress.reset();
    AllowSleep(true);
    UninstallDriver(m_driver);
    return wxAppConsole::OnExit();
}

void CHeadlessApp::UpdateFinished()
{
    if (m_session)
        m_session->UpdateFinished();
}

void CHeadlessApp::Report(int exitCode, const char* result, const std::string& text)
{
    // The cast is null for the JSON reporter, which has no bar line to end.
    if (auto* terminal = dynamic_cast<CHeadlessProgress*>(m_progress.get()))
        terminal->Finish();
    if (m_progress && m_commandLine.json) {
        SRunOutcome outcome;
        outcome.exitCode = exitCode;
        outcome.result = result;
        outcome.error = text;
        m_progress->ShowOutcome(outcome);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "lumo-update: %s\n", text.c_str());
    m_exitCode = exitCode;
    m_ended = true;
}

int RunHeadless(const SCommandLine& commandLine, std::span<const uint8_t> image, const char* program)
{
    // wxEntry uses the instance set here and wx deletes it at the end. The image span does not own
    // its bytes, so they must outlive this call.
    wxAppConsole::SetInstance(new CHeadlessApp(commandLine, image));
    // The toolkit sees only the program name, so it cannot trip over options that have already
    // been parsed.
    int argc = 1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    return wxEntry(argc, argv);
}
