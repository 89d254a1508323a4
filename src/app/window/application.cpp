#include "app/window/application.h"

#include "app/setup/command_line.h"
#include "app/history/history_file.h"
#include "app/window/main_window.h"
#include "engine/update_engine.h"
#include "app/setup/os_image_file.h"

bool CImageTransferApp::OnInit()
{
    // The toolkit's own start-up step; its answer does not stop the window.
    (void)wxApp::OnInit();

    SetVendorName("Tessel");
    SetAppName(wxString::Format("%s OS Update", CUpdateEngine::kModelName));

    // The driver goes in before the window creates the USB transport.
    const SCommandLine& commandLine = ProgramCommandLine();
    std::string driverError;
    const bool driverInstalled = InstallDriver(commandLine, m_driver, driverError);

    m_frame = new CImageTransferFrame(GetAppName(), wxDefaultPosition, wxDefaultSize,
                                      ProgramOsImage(), commandLine.traceFile);
    m_frame->SetHistory(std::make_unique<CUpdateHistory>(
        DefaultHistoryPath(), CUpdateHistory::SRun{"window", CUpdateHistory::DescribeImage(ProgramOsImage(), commandLine.imageFile),
                                                   commandLine.traceFile, commandLine.emulate}));
    // The window could only tell that the transport did not start; the
    // driver's own reason says why.
    if (!driverInstalled)
        m_frame->ShowMessage(wxString(driverError));
    m_frame->Show();
    m_frame->Raise();
    return true;
}

int CImageTransferApp::OnExit()
{
    UninstallDriver(m_driver);
    return wxApp::OnExit();
}

void CImageTransferApp::UpdateFinished()
{
    if (m_frame)
        m_frame->UpdateFinished();
}
