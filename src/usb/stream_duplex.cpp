/*
 * Joins one manager slot to one port: completions, errors and removals come in from the manager
 * and leave as posted events, while writes go straight to the manager. m_slot is the whole
 * binding. The first constructor or an arrival sets it; a removal, or a failed open on arrival,
 * sets it back to kNoSlot. While unbound, the stream tests arrivals from the factory's chain
 * against m_filter, which opening a device may narrow.
 */
#include "usb/stream_duplex.h"

#include <cerrno>
#include <memory>

#include <wx/log.h>

#include "usb/factory.h"
#include "usb/usb_man.h"

namespace Brom::USB {

CStreamDuplex::CStreamDuplex(CFactory* factory, uint8_t slot, const SDeviceFilter& filter, wxEvtHandler* port,
                             int id)
    : CEventHandlerEx(id), m_factory(factory), m_slot(slot), m_manager(factory->GetManager()),
      m_filter{{-1}, 0, filter.serialNumber, filter.location}
{
    Bind(EVT_USB_DEVICE_ARRIVAL, &CStreamDuplex::OnDeviceArrival, this);
    SetTarget(port);
    // A failed open is posted, not thrown: the owner still gets a stream, and it joins the chain
    // below like any other.
    try {
        m_manager->OpenPort(slot, this);
        const CUSBDeviceInfo* info = m_manager->GetDeviceInfo(slot);
        if (!info)
            throw XUSBException(kResultOpenFailed, ENODEV);
        m_filter.products = {info->productId};
        m_filter.kind = info->firmwareKind;
        Follow(*info);
        PostOpened();
    } catch (const XUSBException& e) {
        PostResult(e.Result());
    }
    m_factory->PushHandler(this);
}

CStreamDuplex::CStreamDuplex(CFactory* factory, const SDeviceFilter& filter, wxEvtHandler* port, int id)
    : CEventHandlerEx(id), m_factory(factory), m_slot(CUSBMan::kNoSlot), m_manager(factory->GetManager()),
      m_filter(filter)
{
    Bind(EVT_USB_DEVICE_ARRIVAL, &CStreamDuplex::OnDeviceArrival, this);
    SetTarget(port);
    m_factory->PushHandler(this);
}

CStreamDuplex::~CStreamDuplex()
{
    // Done first, so that no arrival can bind a stream that is being destroyed.
    m_factory->RemoveHandler(this);
    const uint8_t slot = m_slot.load();
    // Only the port this stream opened: after a removal, or after a failed
    // open, the slot is not this stream's to close.
    if (slot != CUSBMan::kNoSlot && m_manager->IsAssigned(slot) && m_manager->GetCallback(slot) == this) {
        // An exception leaving a destructor would end the program, so a failed close is only
        // traced.
        try {
            m_manager->ClosePort(slot);
        } catch (const XUSBException& e) {
            wxLogTrace("lumo.usb", "CStreamDuplex: closing slot %u: %s", static_cast<unsigned>(slot),
                       USB::ResultText(e.Result()).c_str());
        }
    }
}

bool CStreamDuplex::IsOpen() const
{
    // Read once, so that the test and the call use the same index.
    const uint8_t slot = m_slot.load();
    return slot != CUSBMan::kNoSlot && m_manager->IsOpen(slot);
}

const CUSBDeviceInfo* CStreamDuplex::GetDeviceInfo() const
{
    const uint8_t slot = m_slot.load();
    return slot == CUSBMan::kNoSlot ? nullptr : m_manager->GetDeviceInfo(slot);
}

int32_t CStreamDuplex::WriteSync(const uint8_t* data, uint32_t length)
{
    const uint8_t slot = m_slot.load();
    if (slot == CUSBMan::kNoSlot)
        throw XUSBException(kResultWriteFailed, ENODEV);
    return m_manager->WriteSync(slot, data, length);
}

int32_t CStreamDuplex::WriteAsync(const uint8_t* data, uint32_t length, uintptr_t tag)
{
    const uint8_t slot = m_slot.load();
    if (slot == CUSBMan::kNoSlot)
        throw XUSBException(kResultWriteFailed, ENODEV);
    return m_manager->WriteAsync(slot, data, length, tag);
}

std::string CStreamDuplex::ResultText(const SUSBResult& result)
{
    return USB::ResultText(result);
}

void CStreamDuplex::OnDeviceArrival(CEvent& event)
{
    if (!m_enabled.load())
        return;
    const uint8_t index = event.GetIndex();
    const CUSBDeviceInfo* info = m_manager->GetDeviceInfo(index);
    if (!info)
        return;
    if (m_slot.load() != CUSBMan::kNoSlot || !Match(*info, m_filter)) {
        event.Skip(); // the next handler of the chain may want it
        return;
    }
    // Follow has emptied the filter's serial number, so a different one no longer prevents a
    // match. If A1 at port 1-2 was chosen, a device back at 1-2 reporting B7 is taken, with only
    // this trace.
    if (!m_chosenSerial.empty() && info->serialNumber != m_chosenSerial)
        wxLogTrace("lumo.usb", "CStreamDuplex: the device at USB port %s reports serial number %s, not %s: "
                   "the same port, taken as the same instrument", info->location.c_str(),
                   info->serialNumber.c_str(), m_chosenSerial.c_str());
    // Stored before the open, so that events posted from then on carry this index.
    m_slot.store(index);
    try {
        m_manager->OpenPort(index, this);
        Follow(*info);
        PostOpened();
    } catch (const XUSBException& e) {
        // Unbound before posting: the result carries 255, and a later arrival can still bind.
        m_slot.store(CUSBMan::kNoSlot);
        PostResult(e.Result());
    }
}

// Swaps the serial number for the location, for example A1 for port 1-2. Later calls then find no
// serial number and return at once, so m_chosenSerial keeps the one that made the choice.
void CStreamDuplex::Follow(const CUSBDeviceInfo& info)
{
    if (m_filter.serialNumber.empty() || info.location.empty())
        return; // no serial number chose it, or the platform cannot tell its port
    m_chosenSerial = m_filter.serialNumber;
    m_filter.serialNumber.clear();
    m_filter.location = info.location;
}

// Only writes have a tag and a sequence number; interrupts and reads post 0 and -1.
void CStreamDuplex::OnInterruptData(const SUSBResult& result, const uint8_t* data, int32_t length)
{
    PostIO(EVT_USB_STREAM_INTERRUPT, result, data, length, 0, -1);
}

void CStreamDuplex::OnReadData(const SUSBResult& result, const uint8_t* data, int32_t length)
{
    PostIO(EVT_USB_STREAM_READ, result, data, length, 0, -1);
}

// The event has a length but no bytes: after a write of 512, GetLength gives 512 and GetData null.
void CStreamDuplex::OnWriteDone(const SUSBResult& result, int32_t length, uintptr_t tag, int32_t sequence)
{
    PostIO(EVT_USB_STREAM_WRITTEN, result, nullptr, length, tag, sequence);
}

// Of the manager's reports only this one depends on m_enabled; a disabled stream still posts
// transfers and removals.
void CStreamDuplex::OnStreamError(const SUSBResult& result)
{
    if (m_enabled.load())
        PostResult(result);
}

void CStreamDuplex::OnDeviceRemoved()
{
    // Built before unbinding, or the port would be told of slot 255. Once unbound, the destructor
    // leaves the slot alone and a new arrival can bind.
    CEvent event(EVT_USB_STREAM_REMOVED, GetId(), m_slot.load());
    Post(event);
    m_slot.store(CUSBMan::kNoSlot);
}

void CStreamDuplex::PostIO(wxEventType type, const SUSBResult& result, const uint8_t* data, int32_t length,
                           uintptr_t tag, int32_t sequence)
{
    // Built where it is queued: the bytes are copied once.
    auto event = std::make_unique<CIOEvent>(type, GetId(), m_slot.load());
    event->SetResult(result);
    event->SetData(data, length);
    event->SetTag(tag);
    event->SetSequence(sequence);
    Post(std::move(event));
}

void CStreamDuplex::PostOpened()
{
    CEvent event(EVT_USB_STREAM_OPENED, GetId(), m_slot.load());
    Post(event);
}

void CStreamDuplex::PostResult(const SUSBResult& result)
{
    CResultEvent event(EVT_USB_STREAM_RESULT, GetId(), m_slot.load());
    event.SetResult(result);
    Post(event);
}

} // namespace Brom::USB
