/*
 * Joins three parts on one libusb context: the device list, the open handles with their transfers,
 * and an optional sleep watch. A path is parsed here, the device list turns it into a libusb
 * handle and a description, and the transfer part takes both and returns the handle number that
 * later calls carry. From there on the methods pass their arguments straight through, so handle
 * checks and locking happen in the transfer part. The device list and the sleep watch report
 * through one shared listener slot, which fixes the order of teardown.
 */
#include "usb/driver/libusb/libusb_driver.h"

#include <cerrno>

#include <libusb.h>

#include "usb/driver/libusb/device_path.h"
#include "usb/driver/libusb/libusb_device_list.h"
#include "usb/driver/libusb/libusb_error.h"
#include "usb/driver/libusb/libusb_transfers.h"
#include "usb/driver/libusb/logind_sleep_watch.h"

namespace Brom::USB::Driver {

// libusb_init runs before the object exists, so a failure can come back as null with an errno. On
// success the new driver owns the context.
std::unique_ptr<CLibusbDriver> CLibusbDriver::Create(const SLibusbOptions& options, int32_t& error)
{
    libusb_context* context = nullptr;
    const int r = libusb_init(&context);
    if (r < 0) {
        error = ErrnoFromLibusb(r);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<CLibusbDriver>(new CLibusbDriver(context, options));
}

// m_listener is not named in the list below, but its declaration precedes the parts in the class,
// so it is already built when the device list takes a reference to it.
CLibusbDriver::CLibusbDriver(libusb_context* context, const SLibusbOptions& options)
    : m_context(context),
      m_transfers(std::make_unique<CLibusbTransfers>(context)),
      m_devices(std::make_unique<CLibusbDeviceList>(context, options.vendorId, options.pollForChanges, m_listener))
{
    if (options.watchSleep)
        m_sleepWatch = std::make_unique<CLogindSleepWatch>(m_listener, options.sleepWho);
}

CLibusbDriver::~CLibusbDriver()
{
    // Both reporters refer to m_listener, so they end before it is cleared. The device list must
    // also go before CloseAll, which pumps libusb events and could otherwise still run hotplug
    // callbacks.
    m_sleepWatch.reset();
    m_devices.reset();
    m_listener.Set(nullptr);
    // False also when an earlier Close gave up on a transfer, because that handle stays in the
    // stuck list.
    if (m_transfers->CloseAll()) {
        m_transfers.reset();
        libusb_exit(m_context);
    } else {
        // A transfer that never finished still belongs to libusb: leave the
        // context, the handle and its buffers alive rather than free them
        // under libusb.
        (void)m_transfers.release();
    }
}

bool CLibusbDriver::UsesHotplug() const
{
    return m_devices->UsesHotplug();
}

// --- listing ---

bool CLibusbDriver::Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error)
{
    paths.clear();
    if (interfaceClass < 0 || interfaceClass >= kInterfaceClassCount) {
        error = EINVAL;
        return false;
    }
    error = 0;
    // error is already 0, so a valid class that lists nothing succeeds with no paths, unlike an
    // out-of-range one.
    if (interfaceClass != kLibusbInterfaceClass)
        return true;
    paths = m_devices->Paths(error);
    return error == 0;
}

// Bus 3 with ports 1, 4, 2 gives "3-1.4.2"; bus 3 without ports gives "3-0". Text that does not
// parse gives an empty string.
std::string CLibusbDriver::Location(const std::string& text) const
{
    const std::optional<SDevicePath> path = ParseDevicePath(text);
    if (!path)
        return {};
    std::string location = std::to_string(path->bus) + "-";
    if (path->ports.empty())
        return location + "0";
    for (size_t i = 0; i < path->ports.size(); ++i) {
        if (i > 0)
            location += '.';
        location += std::to_string(path->ports[i]);
    }
    return location;
}

// --- open and close ---

SOpenResult CLibusbDriver::Open(const std::string& text, bool forPort)
{
    SOpenResult result;
    const std::optional<SDevicePath> path = ParseDevicePath(text);
    if (!path) {
        // ENOENT means the text is no path; a well-formed path whose device has left ends as
        // ENODEV below.
        result.error = ENOENT;
        return result;
    }
    libusb_device_handle* usb = nullptr;
    SInterfaceInfo info;
    const int r = m_devices->Open(*path, usb, info);
    if (r < 0) {
        result.error = ErrnoFromLibusb(r);
        result.status = r == LIBUSB_ERROR_ACCESS ? EOpenStatus::NoPermission : EOpenStatus::Failed;
        return result;
    }
    // Ownership of usb passes on here: the transfer part closes it if the claim fails, so it must
    // not be closed again.
    return m_transfers->Open(usb, info, forPort);
}

int32_t CLibusbDriver::Close(Handle handle)
{
    return m_transfers->Close(handle);
}

// --- identity and control ---

int32_t CLibusbDriver::DriverName(Handle handle, std::string& name)
{
    if (!m_transfers->IsOpen(handle))
        return EBADF;
    name = BackendName();
    return 0;
}

int32_t CLibusbDriver::StringIndex(Handle handle, EStringIndex which, uint8_t& index)
{
    return m_transfers->StringIndex(handle, which, index);
}

int32_t CLibusbDriver::InterfaceNumber(Handle handle, uint16_t& number)
{
    return m_transfers->InterfaceNumber(handle, number);
}

int32_t CLibusbDriver::Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error)
{
    return m_transfers->Control(handle, setup, data, error);
}

// --- bulk transfers and completions ---

int32_t CLibusbDriver::Associate(Handle handle, uint32_t key)
{
    return m_transfers->Associate(handle, key);
}

// Returns once the transfer is submitted; the buffer must live until its completion is delivered.
// A second read on the handle gets EBUSY meanwhile.
int32_t CLibusbDriver::SubmitRead(Handle handle, uint8_t* buffer, uint32_t size)
{
    return m_transfers->SubmitRead(handle, buffer, size);
}

int32_t CLibusbDriver::SubmitWrite(Handle handle, const uint8_t* data, uint32_t size)
{
    return m_transfers->SubmitWrite(handle, data, size);
}

// Only requests the cancel. A cancelled transfer still arrives through WaitCompletion, with
// ECANCELED.
int32_t CLibusbDriver::Cancel(Handle handle)
{
    return m_transfers->Cancel(handle);
}

int32_t CLibusbDriver::ClearHalt(Handle handle, ETransfer endpoint)
{
    return m_transfers->ClearHalt(handle, endpoint);
}

bool CLibusbDriver::WaitCompletion(SCompletion& out, int32_t& error)
{
    return m_transfers->WaitCompletion(out, error);
}

// Wakes are counted, so one sent before the wait begins is not lost.
void CLibusbDriver::WakeCompletion()
{
    m_transfers->WakeCompletion();
}

// --- interrupt packets ---

int32_t CLibusbDriver::RegisterEvent(Handle handle, CDriverEvent* event)
{
    return m_transfers->RegisterEvent(handle, event);
}

int32_t CLibusbDriver::UnregisterEvent(Handle handle, CDriverEvent* event)
{
    return m_transfers->UnregisterEvent(handle, event);
}

int32_t CLibusbDriver::ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error)
{
    return m_transfers->ReadInterruptPacket(handle, buffer, size, error);
}

// --- device changes ---

void CLibusbDriver::SetListener(IDriverListener* listener)
{
    m_listener.Set(listener);
}

} // namespace Brom::USB::Driver
