/*
 * Builds and tears down the chain of factory, port and engine, in which each part uses the one
 * before it. StartUsb() must succeed first, since StartTrace() and CreateEngine() dereference the
 * port; Stop() or the destructor takes everything down.
 */
#include "app/stack/update_stack.h"

#include "app/stack/port_usb_link.h"
#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "usb/device_info.h"
#include "usb/factory.h"
#include "usb/result.h"

CUpdateStack::~CUpdateStack()
{
    Stop();
}

// Resetting leaves null pointers, so the destructor may call this again after a front end did.
void CUpdateStack::Stop()
{
    // Each goes before the object it holds on to.
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
}

bool CUpdateStack::StartUsb(wxEvtHandler* events, const SChoice& choice, std::string& error)
{
    Brom::USB::SDeviceFilter filter;
    filter.products = {kProductCode};
    filter.kind = 0;
    filter.serialNumber = choice.serialNumber;
    filter.location = choice.location;
    try {
        m_factory = std::make_unique<Brom::USB::CFactory>(events, wxID_ANY);
        m_port = std::make_unique<Brom::Port::CPortUSB>(m_factory.get(), filter, events, false);
    } catch (const Brom::USB::XUSBException& e) {
        // The factory may already exist when the port's constructor throws, so both are reset.
        m_port.reset();
        m_factory.reset();
        error = "ERROR: Unable to start USB: " + Brom::USB::ResultText(e.Result());
        return false;
    }
    return true;
}

bool CUpdateStack::StartTrace(const std::string& file, std::string& error)
{
    std::string reason;
    if (m_port->SetWireTrace(file, reason))
        return true;
    error = "ERROR: Unable to write the trace file " + file + ": " + reason;
    return false;
}

CUpdateEngine& CUpdateStack::CreateEngine(IProgress& progress)
{
    // The engine takes over the link, which refers to the port, so m_port must not be replaced
    // while an engine lives.
    m_engine = std::make_unique<CUpdateEngine>(progress, *m_port, std::make_unique<CPortUSBLink>(*m_port));
    return *m_engine;
}

std::string CUpdateStack::DriverMissingText()
{
    return std::string(CUpdateEngine::kModelName) + " found, but its driver is not installed. Run the installer again.";
}

std::string CUpdateStack::InUseSentence()
{
    return std::string("Unable to contact the ") + CUpdateEngine::kModelName +
           " connected to the USB-port. The instrument appears to be in use by another application";
}
