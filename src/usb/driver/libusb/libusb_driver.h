#pragma once
// The driver layer on libusb-1.0: the backend for real instruments.
//
// What it lists: every vendor-specific interface (class 0xFF) of every device
// with the maker's vendor id, each as a path of its own, under interface
// class 0; the other classes are empty. Paths are "usb:<bus>-<port path>:<interface>@<address>"
// (device_path.h).
//
// How it works: one libusb context per driver. The device list and its
// changes (libusb_device_list.h) and the open handles with their transfers
// (libusb_transfers.h) are two parts behind this class; neither, nor
// <libusb.h>, is seen by its users. Bulk reads and writes are asynchronous
// libusb transfers into the caller's buffers; their callbacks queue
// completions, and WaitCompletion pumps libusb's event handling until one is
// queued. A port handle keeps one interrupt IN transfer standing: each packet
// is queued and the registered event set. Device changes come from libusb's
// hotplug callbacks (through the same event pumping), or, where libusb has no
// hotplug, from a thread that compares the device list once a second.
// Power events come from logind (logind_sleep_watch.h): Suspend before the
// system sleeps, ResumeAutomatic after it has woken up.
//
// Threads: as IDriver says, with what libusb adds: transfer and hotplug
// callbacks run on whichever thread handles libusb's events, which is the
// completion thread in WaitCompletion and also the GUI thread while it waits
// inside Control(), ClearHalt() (libusb's own synchronous transfer) and
// Close() (they only queue). The transport must stop
// calling WaitCompletion before it destroys the driver.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/driver/driver.h"
#include "usb/driver/listener_slot.h"

struct libusb_context;

namespace Brom::USB::Driver {

class CLibusbDeviceList;
class CLibusbTransfers;
class CLogindSleepWatch;

/// The interface class (of the transport's four) that lists the devices.
constexpr int kLibusbInterfaceClass = 0;

struct SLibusbOptions {
    uint16_t vendorId = kMakerVendorId;
    /// Poll the device list once a second even where libusb has hotplug.
    bool pollForChanges = false;
    /// Hear of system sleep and resume from logind on the system bus.
    bool watchSleep = true;
    /// The name logind shows for the driver's sleep delay lock.
    std::string sleepWho = "lumo-update";
};

class CLibusbDriver final : public IDriver {
public:
    /// Creates a driver on a new libusb context; null with `error` (errno) set
    /// when libusb cannot start.
    static std::unique_ptr<CLibusbDriver> Create(const SLibusbOptions& options, int32_t& error);

    /// Stops the device-change reports, closes every handle still open
    /// (cancelling its transfers, up to 5 s each) and ends the libusb context
    /// (unless a transfer never finished: then the context and the handle's
    /// memory stay, for libusb still owns them).
    ~CLibusbDriver() override;
    CLibusbDriver(const CLibusbDriver&) = delete;
    CLibusbDriver& operator=(const CLibusbDriver&) = delete;

    /// True when device changes come from libusb's hotplug support, false
    /// when the polling thread finds them.
    bool UsesHotplug() const;

    std::string BackendName() const override { return "libusb"; }
    std::string Location(const std::string& path) const override;
    bool Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error) override;
    SOpenResult Open(const std::string& path, bool forPort) override;
    int32_t Close(Handle handle) override;
    int32_t DriverName(Handle handle, std::string& name) override;
    int32_t StringIndex(Handle handle, EStringIndex which, uint8_t& index) override;
    int32_t InterfaceNumber(Handle handle, uint16_t& number) override;
    int32_t Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error) override;
    int32_t Associate(Handle handle, uint32_t key) override;
    int32_t SubmitRead(Handle handle, uint8_t* buffer, uint32_t size) override;
    int32_t SubmitWrite(Handle handle, const uint8_t* data, uint32_t size) override;
    int32_t Cancel(Handle handle) override;
    int32_t ClearHalt(Handle handle, ETransfer endpoint) override;
    bool WaitCompletion(SCompletion& out, int32_t& error) override;
    void WakeCompletion() override;
    int32_t RegisterEvent(Handle handle, CDriverEvent* event) override;
    int32_t UnregisterEvent(Handle handle, CDriverEvent* event) override;
    int32_t ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error) override;
    void SetListener(IDriverListener* listener) override;

private:
    CLibusbDriver(libusb_context* context, const SLibusbOptions& options);

    libusb_context* const m_context;
    CListenerSlot m_listener;
    std::unique_ptr<CLibusbTransfers> m_transfers;
    std::unique_ptr<CLibusbDeviceList> m_devices;
    std::unique_ptr<CLogindSleepWatch> m_sleepWatch; // null unless watchSleep
};

} // namespace Brom::USB::Driver
