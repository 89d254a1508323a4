#include "app/headless_app.h"

#include <cstdio>
#include <wx/init.h>

#include "app/headless_progress.h"
#include "app/headless_session.h"
#include "app/keep_awake.h"
#include "app/resources/embedded_image.h"

CHeadlessApp::CHeadlessApp(SCommandLine commandLine) : m_commandLine(std::move(commandLine)) {}

CHeadlessApp::~CHeadlessApp() = default;

bool CHeadlessApp::OnInit()
{
    // The base class would parse the command line again: it has been read.
    SetAppName("lumo-update");

    std::string error;
    if (!InstallDriver(m_commandLine, m_driver, error)) {
        Report(m_commandLine.emulate ? kExitUsage : kExitFailed, error);
        m_startFailed = true;
        return true;
    }

    m_progress = std::make_unique<CHeadlessProgress>(stdout, CHeadlessProgress::IsTerminal(stdout));
    CHeadlessSession::SOptions options;
    options.traceFile = m_commandLine.traceFile;
    m_session = std::make_unique<CHeadlessSession>(*m_progress, EmbeddedOsImage(), options);
    m_session->SetOnFinished([this] { ExitMainLoop(); });
    if (!m_session->Start(error)) {
        Report(kExitFailed, error);
        m_startFailed = true;
        return true;
    }
    // Keep the computer awake until the update is over.
    AllowSleep(false);
    return true;
}

int CHeadlessApp::OnRun()
{
    if (m_startFailed)
        return m_exitCode;
    // The outcome may be decided before the loop runs (nothing to wait for).
    if (m_session->GetOutcome() == CHeadlessSession::EOutcome::Running)
        wxAppConsole::OnRun();
    switch (m_session->GetOutcome()) {
    case CHeadlessSession::EOutcome::Succeeded:
        m_exitCode = 0;
        break;
    case CHeadlessSession::EOutcome::Failed:
        Report(kExitFailed, m_session->FailureText());
        break;
    case CHeadlessSession::EOutcome::Running:
        Report(kExitFailed, "ERROR: The update was interrupted.");
        break;
    }
    return m_exitCode;
}

int CHeadlessApp::OnExit()
{
    m_session.reset();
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

void CHeadlessApp::Report(int exitCode, const std::string& text)
{
    if (m_progress)
        m_progress->Finish();
    std::fflush(stdout);
    std::fprintf(stderr, "lumo-update: %s\n", text.c_str());
    m_exitCode = exitCode;
}

int RunHeadless(const SCommandLine& commandLine, const char* program)
{
    wxAppConsole::SetInstance(new CHeadlessApp(commandLine));
    int argc = 1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    return wxEntry(argc, argv);
}
