#pragma once
// The driver layer on libusb-1.0: the backend for real instruments.
//
// What it lists: every device with the maker's vendor id that has a
// vendor-specific interface (class 0xFF), under interface class 0; the other
// classes are empty. Paths are "usb:<bus>-<port path>:<interface>@<address>"
// (device_path.h).
//
// How it works: one libusb context per driver. Bulk reads and writes are
// asynchronous libusb transfers into the caller's buffers; their callbacks
// queue completions, and WaitCompletion pumps libusb's event handling until
// one is queued. A port handle keeps one interrupt IN transfer standing: each
// packet is queued and the registered event set. Device changes come from
// libusb's hotplug callbacks (through the same event pumping), or, where
// libusb has no hotplug, from a thread that compares the device list once a
// second.
//
// Threads: as IDriver says. The transport must stop calling WaitCompletion
// before it destroys the driver.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "usb/driver/driver.h"

namespace Brom::USB::Driver {

/// The interface class (of the transport's four) that lists the devices.
constexpr int kLibusbInterfaceClass = 0;

struct SLibusbOptions {
    uint16_t vendorId = kMakerVendorId;
    /// Poll the device list once a second even where libusb has hotplug.
    bool pollForChanges = false;
};

class CLibusbDriver final : public IDriver {
public:
    /// Creates a driver on a new libusb context; null with `error` (errno) set
    /// when libusb cannot start.
    static std::unique_ptr<CLibusbDriver> Create(const SLibusbOptions& options, int32_t& error);

    /// Closes every handle still open (cancelling its transfers), stops the
    /// polling thread and ends the libusb context.
    ~CLibusbDriver() override;
    CLibusbDriver(const CLibusbDriver&) = delete;
    CLibusbDriver& operator=(const CLibusbDriver&) = delete;

    /// True when device changes come from libusb's hotplug support, false
    /// when the polling thread finds them.
    bool UsesHotplug() const { return m_hotplugHandle != 0; }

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
    struct SOpenDevice;
    struct SInterfaceInfo;
    struct SControlWait;

    CLibusbDriver(libusb_context* context, const SLibusbOptions& options);

    std::shared_ptr<SOpenDevice> Find(Handle handle) const;
    bool Describe(libusb_device* device, SInterfaceInfo& info) const;
    std::vector<std::string> ListPaths(int32_t& error) const;
    int32_t CloseDevice(const std::shared_ptr<SOpenDevice>& device);
    void PumpEvents(int timeoutMs);
    void NotifyDeviceChange();
    void PollLoop();

    static void LIBUSB_CALL OnBulkTransfer(libusb_transfer* transfer);
    static void LIBUSB_CALL OnInterruptTransfer(libusb_transfer* transfer);
    static void LIBUSB_CALL OnControlTransfer(libusb_transfer* transfer);
    static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device,
                                     libusb_hotplug_event event, void* user);

    void BulkDone(SOpenDevice& device, libusb_transfer* transfer);
    void InterruptDone(SOpenDevice& device, libusb_transfer* transfer);

    libusb_context* const m_context;
    const SLibusbOptions m_options;
    libusb_hotplug_callback_handle m_hotplugHandle = 0;

    // Handles, transfer states, completions, interrupt queues.
    mutable std::mutex m_mutex;
    std::map<Handle, std::shared_ptr<SOpenDevice>> m_handles;
    std::vector<std::shared_ptr<SOpenDevice>> m_stuck; // transfers never finished: never freed
    Handle m_nextHandle = 1;
    std::deque<SCompletion> m_completions;
    uint32_t m_wakes = 0;
    std::atomic<std::thread::id> m_completionThread{};

    std::mutex m_listenerMutex; // held while the listener is called
    IDriverListener* m_listener = nullptr;

    std::mutex m_pollMutex;
    std::condition_variable m_pollWake;
    bool m_pollStop = false;
    std::thread m_pollThread;
};

} // namespace Brom::USB::Driver
