/*
 * Fills both system and kernel with the wxWidgets description of Windows, marks virtualization and
 * the driver package as unchecked, and answers a survey request with null and a reason.
 */
#include "app/support/host_facts.h"

#include <wx/utils.h>

#include "usb/driver/usb_survey.h"

SHostFacts GatherHostFacts(const std::string&)
{
    SHostFacts facts;
    facts.system = wxGetOsDescription().ToStdString(wxConvUTF8);
    facts.kernel = facts.system;
    // Not written for Windows yet: the doctor says so.
    facts.virtualizationChecked = false;
    facts.driverPackageChecked = false;
    return facts;
}

std::unique_ptr<Brom::USB::Driver::IUsbSurvey> CreateUsbSurvey(std::string& error)
{
    error = "not checked on this platform yet";
    return nullptr;
}
