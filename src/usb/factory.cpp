#include "usb/factory.h"

#include <wx/thread.h>

#include "usb/stream_duplex.h"
#include "usb/usb_event.h"
#include "usb/usb_man.h"

namespace Brom::USB {

CFactory::CFactory(wxEvtHandler* listener, int id) : CEventHandlerEx(id)
{
    SetTarget(listener);
    m_manager = std::make_unique<CUSBMan>(this, kSlotCount);
    m_manager->ScheduleDeviceScan();
}

CFactory::~CFactory()
{
    m_manager.reset();
}

std::unique_ptr<CStreamDuplex> CFactory::CreateStream(const SDeviceFilter& filter, wxEvtHandler* sink, int id,
                                                      bool passive)
{
    // Every slot is looked at: slots free up in any order, so a device in
    // use can sit at an index above the number of known devices.
    for (int i = 0; i < m_manager->SlotCount(); ++i) {
        const CUSBDeviceInfo* info = m_manager->GetDeviceInfo(i);
        if (info && Match(*info, filter) && !info->openDenied && !m_manager->IsOpen(i))
            return std::make_unique<CStreamDuplex>(this, static_cast<uint8_t>(i), filter, sink, id);
    }
    if (passive)
        return nullptr;
    return std::make_unique<CStreamDuplex>(this, filter, sink, id);
}

void CFactory::DeviceArrived(int index)
{
    CEvent event(EVT_USB_DEVICE_ARRIVAL, GetId(), static_cast<uint8_t>(index));
    Post(event);
}

void CFactory::DeviceRemoved(int index)
{
    CEvent event(EVT_USB_DEVICE_REMOVAL, GetId(), static_cast<uint8_t>(index));
    Post(event);
}

void CFactory::DeviceError(int index, const SUSBResult& result)
{
    const wxEventType type = result.code == kResultDeviceBusy ? EVT_USB_DEVICE_BUSY : EVT_USB_RESULT;
    CEvent event(type, GetId(), static_cast<uint8_t>(index), ResultText(result));
    Post(event);
}

void CFactory::ManagerError(const SUSBResult& result)
{
    // The head of the chain changes on the GUI thread; post from there.
    if (wxThread::IsMain())
        DeviceError(-1, result);
    else
        CallAfter([this, result] { DeviceError(-1, result); });
}

} // namespace Brom::USB
