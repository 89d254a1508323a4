#include "usb/usb_man.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include <wx/log.h>

#include "usb/factory_callback.h"
#include "usb/stream_callback.h"
#include "usb/usb_event.h"

namespace Brom::USB {

namespace {

std::atomic<CUSBMan*> g_instance{nullptr};

void Trace(const char* step, int32_t error)
{
    wxLogTrace("lumo.usb", "%s: %s", step, Driver::ErrorText(error).c_str());
}

} // namespace

// Receives the driver's device-change and power notifications on a backend
// thread and queues them for the manager on the GUI thread. It lives for the
// whole process, so a notification that races with the manager's shutdown
// finds either the manager or nothing, never a freed relay.
class CUSBMan::CRelay final : public Driver::IDriverListener {
public:
    static CRelay& Get()
    {
        static CRelay* relay = new CRelay; // never destroyed: see above
        return *relay;
    }

    void Attach(CUSBMan* manager)
    {
        std::lock_guard lock(m_mutex);
        m_manager = manager;
    }

    void OnDeviceChange() override
    {
        std::lock_guard lock(m_mutex);
        if (CUSBMan* manager = m_manager)
            manager->CallAfter([manager] { manager->ScheduleDeviceScan(); });
    }

    void OnPowerEvent(Driver::EPowerEvent event) override
    {
        std::lock_guard lock(m_mutex);
        if (CUSBMan* manager = m_manager)
            manager->CallAfter([manager, event] { manager->OnPowerBroadcast(event); });
    }

private:
    std::mutex m_mutex;
    CUSBMan* m_manager = nullptr;
};

CUSBMan::CUSBMan(IFactoryCallback* callback, int slotCount, std::shared_ptr<const IClock> clock)
    : m_callback(callback),
      m_clock(std::move(clock)),
      m_queryRetry(std::make_unique<CQueryRetry>(
          [this](const std::string& path, int interfaceClass, int retry) { RequeryDevice(path, interfaceClass, retry); }))
{
    // Slot indices are 8-bit and 255 names no slot.
    slotCount = std::clamp(slotCount, 1, 254);
    m_slots.reserve(static_cast<size_t>(slotCount));
    for (int i = 0; i < slotCount; ++i)
        m_slots.push_back(std::make_unique<SPortSlot>());
    g_instance.store(this);
    Bind(EVT_USB_SLOT, &CUSBMan::OnSlotEvent, this);
    try {
        Init();
    } catch (...) {
        Shutdown();
        throw;
    }
}

CUSBMan::~CUSBMan()
{
    Shutdown();
}

CUSBMan* CUSBMan::Instance()
{
    return g_instance.load();
}

void CUSBMan::Init()
{
    m_driver = Driver::Current();
    if (!m_driver) {
        Trace("CUSBMan::Init: CreateIoCompletionPort", ENODEV);
        throw XUSBException(kResultStartFailed, ENODEV);
    }
    for (int i = 0; i <= SlotCount(); ++i) {
        m_events.push_back(std::make_unique<Driver::CDriverEvent>());
        if (!m_events.back()->IsValid()) {
            Trace("CUSBMan::Init: CreateEvent", m_events.back()->Error());
            throw XUSBException(kResultStartFailed, static_cast<uint32_t>(m_events.back()->Error()));
        }
    }
    // The toolkit's log makes its locks on first use, among them those of
    // its per-thread records: the listener thread makes them before the
    // completion thread starts, so the two never make them at once.
    try {
        std::promise<void> traced;
        std::future<void> listenerReady = traced.get_future();
        m_listener = std::thread([this, &traced] {
            wxLog::IsLevelEnabled(wxLOG_Trace, wxLOG_COMPONENT);
            traced.set_value();
            EventListenerThread();
        });
        listenerReady.wait();
        m_completion = std::thread(&CUSBMan::IOCompletionThread, this);
    } catch (const std::system_error& e) {
        Trace("CUSBMan::Init: CreateThread", e.code().value());
        throw XUSBException(kResultStartFailed, static_cast<uint32_t>(e.code().value()));
    }
    CRelay::Get().Attach(this);
    m_driver->SetListener(&CRelay::Get());
}

void CUSBMan::Shutdown()
{
    if (m_driver) {
        m_driver->SetListener(nullptr);
        CRelay::Get().Attach(nullptr);
    }
    Stop();

    // Streams close their ports before the manager goes; a port still open
    // here is closed so that no transfer outlives the slot buffers.
    for (int i = 0; i < SlotCount(); ++i) {
        try {
            ClosePort(i);
        } catch (const XUSBException&) {
        }
    }

    if (m_listener.joinable()) {
        if (const int32_t error = m_events[0]->Set(); error != 0)
            Trace("CUSBMan: SetEvent", error);
        m_listener.join();
    }
    if (m_completion.joinable()) {
        m_stopping.store(true);
        m_driver->WakeCompletion();
        m_completion.join();
    }
    m_events.clear();
    m_slots.clear();
    CUSBMan* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    m_drivers.Clear();
}

SPortSlot& CUSBMan::Slot(int index)
{
    return *m_slots[static_cast<size_t>(index)];
}

// --- device scan --------------------------------------------------------------

void CUSBMan::ScheduleDeviceScan()
{
    if (IsRunning())
        wxTimer::Stop();
    StartOnce(kScanDelayMs);
}

void CUSBMan::Notify()
{
    UpdateDeviceList();
}

void CUSBMan::UpdateDeviceList()
{
    const std::vector<SDeviceEntry> present = BuildDeviceList();

    std::vector<SDeviceEntry> arrived;
    for (const SDeviceEntry& entry : present) {
        const bool listed = std::any_of(arrived.begin(), arrived.end(),
                                        [&](const SDeviceEntry& a) { return a.path == entry.path; });
        if (!listed && !m_drivers.Contains(entry.path))
            arrived.push_back(entry);
    }
    std::vector<std::string> removed;
    for (int i = 0; i < m_drivers.Count(); ++i) {
        const std::string path = m_drivers.PathAt(i);
        const bool present_ = std::any_of(present.begin(), present.end(),
                                          [&](const SDeviceEntry& p) { return p.path == path; });
        if (!present_)
            removed.push_back(path);
    }
    HandleRemovedDevices(removed);
    HandleArrivedDevices(arrived);
    ReopenWaitingPorts();
}

std::vector<SDeviceEntry> CUSBMan::BuildDeviceList()
{
    std::vector<SDeviceEntry> list;
    for (int cls = 0; cls < Driver::kInterfaceClassCount; ++cls) {
        std::vector<std::string> paths;
        int32_t error = 0;
        if (!m_driver->Enumerate(cls, paths, error)) {
            Trace("SetupDiGetClassDevs", error);
            m_callback->ManagerError({kResultDeviceListFailed, static_cast<uint32_t>(error)});
            continue;
        }
        for (std::string& path : paths)
            list.push_back({std::move(path), cls});
    }
    return list;
}

void CUSBMan::HandleRemovedDevices(const std::vector<std::string>& removed)
{
    for (const std::string& path : removed) {
        const uint8_t index = FindSlot(path);
        if (index == kNoSlot)
            continue;
        // Its stream hears of it whatever ended its transfers, also when the
        // port was closed after failing.
        if (IStreamCallback* owner = Slot(index).owner)
            owner->OnDeviceRemoved();
        try {
            ReleaseSlot(index);
        } catch (const XUSBException&) {
            // The slot has been reset either way.
        }
        m_callback->DeviceRemoved(index);
    }
}

void CUSBMan::HandleArrivedDevices(const std::vector<SDeviceEntry>& arrived)
{
    for (const SDeviceEntry& entry : arrived) {
        m_drivers.SetInterfaceClass(m_drivers.Append(entry.path), entry.interfaceClass);

        int index = -1;
        for (int i = 0; i < SlotCount(); ++i) {
            if (Slot(i).path.empty()) {
                index = i;
                break;
            }
        }
        if (index < 0)
            continue; // no free slot: the device stays known but unused

        SPortSlot& slot = Slot(index);
        slot.info = std::make_unique<CUSBDeviceInfo>(static_cast<uint8_t>(index));
        slot.path = entry.path;
        slot.state = ESlotState::Assigned;
        QueryArrived(index, entry.interfaceClass, 0);
    }
}

void CUSBMan::QueryArrived(int index, int interfaceClass, int retry)
{
    SPortSlot& slot = Slot(index);
    // Asked into a record of its own: until the identity is whole, the slot
    // keeps a new record, which no stream's filter takes.
    CUSBDeviceInfo found(static_cast<uint8_t>(index));
    int32_t error = 0;
    const EQueryResult result = QueryDeviceCapabilities(slot.path, interfaceClass, found, error);
    const bool incomplete = result == EQueryResult::TimedOut || result == EQueryResult::HeldByOther;
    if (incomplete && retry < CQueryRetry::kMaxRetries) {
        wxLogTrace("lumo.usb", "QueryDeviceCapabilities: %s: %s; asking again in %d ms", slot.path.c_str(),
                   result == EQueryResult::TimedOut ? "a request timed out" : "held by another program",
                   CQueryRetry::kDelayMs);
        slot.info->location = found.location;
        m_queryRetry->Schedule(slot.path, interfaceClass, retry + 1);
        return;
    }
    *slot.info = found;
    switch (result) {
    case EQueryResult::Queried:
    case EQueryResult::TimedOut: // what it answered before it stopped, after the last retry
        slot.usesEvents = slot.info->usesEvents;
        wxLogTrace("lumo.usb", "%s", DescribeDevice(*slot.info).c_str());
        m_callback->DeviceArrived(index);
        break;
    case EQueryResult::HeldByOther:
        m_callback->DeviceError(index, {kResultDeviceBusy, static_cast<uint32_t>(error)});
        break;
    case EQueryResult::NoPermission:
        // The most common failure on a desktop without the device rule:
        // it must reach the user.
        m_callback->DeviceError(index, {kResultOpenFailed, static_cast<uint32_t>(error)});
        break;
    case EQueryResult::NotUsable:
        break; // the slot keeps path and record until the device goes
    }
}

void CUSBMan::RequeryDevice(const std::string& path, int interfaceClass, int retry)
{
    const uint8_t index = FindSlot(path);
    if (index == kNoSlot)
        return; // it left meanwhile
    QueryArrived(index, interfaceClass, retry);
}

EQueryResult CUSBMan::QueryDeviceCapabilities(const std::string& path, int interfaceClass,
                                              CUSBDeviceInfo& info, int32_t& error)
{
    if (!InterfaceClass(interfaceClass)) {
        m_callback->ManagerError({kResultUndefinedProduct, 0});
        return EQueryResult::NotUsable;
    }
    return QueryDevice(*m_driver, path, interfaceClass, info, error);
}

uint8_t CUSBMan::FindSlot(const std::string& path) const
{
    if (path.empty())
        return kNoSlot;
    for (int i = 0; i < SlotCount(); ++i) {
        if (m_slots[static_cast<size_t>(i)]->path == path)
            return static_cast<uint8_t>(i);
    }
    return kNoSlot;
}

void CUSBMan::ReleaseSlot(int index)
{
    if (!ValidIndex(index) || Slot(index).path.empty())
        return;
    m_drivers.Remove(Slot(index).path);
    ClosePort(index);
    ResetSlot(index);
}

void CUSBMan::ResetSlot(int index)
{
    if (ValidIndex(index))
        Slot(index).Reset();
}

CUSBDeviceInfo* CUSBMan::GetDeviceInfo(int index) const
{
    if (!ValidIndex(index))
        return nullptr;
    return m_slots[static_cast<size_t>(index)]->info.get();
}

bool CUSBMan::IsOpen(int index) const
{
    return ValidIndex(index) && m_slots[static_cast<size_t>(index)]->HasPort();
}

bool CUSBMan::IsAssigned(int index) const
{
    return ValidIndex(index) && !m_slots[static_cast<size_t>(index)]->path.empty();
}

void CUSBMan::SetOpenDenied(int index, bool denied)
{
    if (CUSBDeviceInfo* info = GetDeviceInfo(index))
        info->openDenied = denied;
}

void CUSBMan::SetHolder(int index, const std::string& holder)
{
    if (CUSBDeviceInfo* info = GetDeviceInfo(index))
        info->heldBy = holder;
}

void CUSBMan::OnPowerBroadcast(Driver::EPowerEvent event)
{
    switch (event) {
    case Driver::EPowerEvent::Suspend:
        for (int i = 0; i < SlotCount(); ++i) {
            if (Slot(i).state == ESlotState::Open && IsOpen(i))
                Slot(i).state = ESlotState::Suspended;
        }
        break;
    case Driver::EPowerEvent::ResumeAutomatic:
        // The sleep may have ended every transfer (on Linux without a word
        // to the port): each marked port is opened anew for its stream.
        for (int i = 0; i < SlotCount(); ++i) {
            if (Slot(i).state == ESlotState::Suspended)
                ReopenPort(i, false);
        }
        break;
    }
}

// --- threads --------------------------------------------------------------------

void CUSBMan::EventListenerThread()
{
    std::vector<Driver::CDriverEvent*> events;
    for (const auto& event : m_events)
        events.push_back(event.get());
    for (;;) {
        int32_t error = 0;
        const int result = Driver::CDriverEvent::WaitAny(events, -1, error);
        if (result == 0)
            return;
        if (result >= 1 && result <= SlotCount()) {
            ReadInterruptEvents(result - 1);
            continue;
        }
        Trace("EventListenerThread: Invalid wait result", error);
        m_callback->ManagerError({kResultWaitFailed, static_cast<uint32_t>(error)});
        return;
    }
}

void CUSBMan::IOCompletionThread()
{
    for (;;) {
        Driver::SCompletion completion;
        int32_t error = 0;
        if (!m_driver->WaitCompletion(completion, error)) {
            Trace("GetQueuedCompletionStatus", error);
            if (m_stopping.load())
                return;
            // Do not spin on a wait that keeps failing.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (completion.wake) {
            if (m_stopping.load())
                return;
            continue;
        }
        if (completion.error != 0)
            Trace("IOCompletionThread", completion.error);
        DispatchCompletion(completion);
    }
}

} // namespace Brom::USB
