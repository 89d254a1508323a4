#pragma once
// The `emulated` driver backend: IDriver over USB device models plugged in
// process (the emulated instrument, Lumo::Emulator). It does for the models
// what a host controller and the libusb backend do for real devices: lists
// them by interface class under paths that carry the device address, opens
// (claiming the interface for a port), moves bulk, control and interrupt
// transfers, and reports removal and arrival.
//
// Paths: "emu:<n>@<address>", n the number AddDevice gave, address the
// device's current bus address (it changes at every re-enumeration). Every
// vendor-specific interface of a device is listed, each with a path of its
// own: the first as above, any other as "emu:<n>:<interface>@<address>".
// Device n sits in port n + 1 of its bus: its location is "<bus>-<n + 1>".
//
// Threads: as IDriver says. Completions are queued for WaitCompletion;
// device-change and power callbacks run on this backend's own notifier
// thread; the device models call in on their own threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usb/driver/emulated/usb_device_model.h"
#include "usb/driver/driver.h"
#include "usb/driver/interrupt_queue.h"
#include "usb/driver/listener_slot.h"

namespace Brom::USB::Driver {

class CEmulatedDriver final : public IDriver {
public:
    /// Driver name reported for emulated devices.
    static constexpr const char* kDriverName = "lumo-emulated";

    CEmulatedDriver();
    /// Detaches from the devices and stops the notifier thread. Handles still
    /// open are dropped without completions.
    ~CEmulatedDriver() override;
    CEmulatedDriver(const CEmulatedDriver&) = delete;
    CEmulatedDriver& operator=(const CEmulatedDriver&) = delete;

    /// Plugs a device model in, listed under `interfaceClass` (0..3). Returns
    /// its number n for paths. Any thread.
    int AddDevice(std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> device, int interfaceClass = 0);

    /// Makes opening device n fail as if the user lacked permission (EACCES).
    /// Any thread.
    void SetPermissionDenied(int device, bool denied);

    /// Names who holds device n when its claim is refused as busy, as a
    /// platform that can see the holding program does ("" = nobody seen).
    /// Any thread.
    void SetHolder(int device, const std::string& holder);

    /// Reports a power event to the listener, on the notifier thread. Any thread.
    void InjectPowerEvent(EPowerEvent event);

    /// An interface's endpoints, as its descriptors give them.
    struct SEndpoints {
        uint8_t bulkOut = 0;
        uint16_t bulkOutPacket = 0; ///< wMaxPacketSize of bulk OUT
        uint8_t bulkIn = 0;
        uint8_t interruptIn = 0;    ///< 0: none
    };

    // --- IDriver ---
    std::string BackendName() const override { return "emulated"; }
    bool Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error) override;
    std::string Location(const std::string& path) const override;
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
    class CDeviceObserver;

    struct SDevice {
        std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> model;
        int interfaceClass = 0;
        bool denied = false;
        std::string holder;
        std::unique_ptr<CDeviceObserver> observer;
    };

    struct SHandle {
        int device = 0;
        uint8_t address = 0;
        bool forPort = false;
        bool hasInterface = false;    // the device has the vendor-specific interface opened
        uint8_t interfaceNumber = 0;  // that interface (claimed for a port)
        uint8_t interfaceString = 0;  // its string index
        SEndpoints endpoints;
        bool gone = false;          // the device left that address
        bool associated = false;
        uint32_t key = 0;
        bool readPending = false;
        uint8_t* readBuffer = nullptr;
        uint32_t readSize = 0;
        // A write the device has not taken yet (it NAKs): when it times out.
        std::optional<std::chrono::steady_clock::time_point> writeDeadline;
        // Every packet the device sent on its interrupt pipe while open.
        std::unique_ptr<CInterruptQueue> interrupts;
    };

    // Calls from the device models (their threads).
    void OnDetached(int device, uint8_t oldAddress);
    void OnAttached(int device);
    void OnBulkInReady(int device);
    void OnInterruptReady(int device);

    // With m_mutex held.
    SHandle* Find(Handle handle);
    /// Ends the writes whose time is up with ETIMEDOUT; returns the earliest
    /// deadline of those still waiting.
    std::optional<std::chrono::steady_clock::time_point> ExpireWrites();
    /// Ends a write the device has not taken with `error`.
    void EndWaitingWrite(SHandle& h, int32_t error);
    void TryCompleteRead(SHandle& h);
    void PullInterrupts(SHandle& h);
    void Complete(const SHandle& h, ETransfer transfer, uint32_t bytes, int32_t error);
    // The device left the handle's address: its transfers fail with ENODEV.
    void MarkGone(SHandle& h);

    // A device change (nullopt) or a power event, for the notifier thread.
    void Notify(std::optional<EPowerEvent> power);
    void RunNotifier();

    mutable std::mutex m_mutex;
    std::vector<SDevice> m_devices;
    std::map<Handle, SHandle> m_handles;
    Handle m_nextHandle = 1;

    std::condition_variable m_completionReady;
    // Completions not yet taken, oldest first (wake-ups in line).
    std::deque<SCompletion> m_completions;

    std::mutex m_notifyMutex;
    std::condition_variable m_notifyReady;
    std::deque<std::optional<EPowerEvent>> m_notifications;
    bool m_stop = false;
    CListenerSlot m_listener;
    std::thread m_notifier;
};

} // namespace Brom::USB::Driver
