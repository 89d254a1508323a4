#include "app/application.h"

#include "app/main_window.h"
#include "app/model_name.h"
#include "app/resources/embedded_image.h"

bool CImageTransferApp::OnInit()
{
    // The toolkit's own start-up step; its answer does not stop the window.
    (void)wxApp::OnInit();

    SetVendorName("Tessel");
    SetAppName(wxString::Format("%s OS Update", kModelName));

    m_frame = new CImageTransferFrame(GetAppName(), wxDefaultPosition, wxDefaultSize,
                                      EmbeddedOsImage());
    m_frame->Show();
    m_frame->Raise();
    return true;
}

void CImageTransferApp::UpdateFinished()
{
    if (m_frame)
        m_frame->UpdateFinished();
}
