#pragma once
// A scripted driver for the transport's tests: devices are described by
// tables (open outcomes, identity, control answers), and the test decides
// when each bulk read and write completes and which interrupt packets
// arrive. Completions go through WaitCompletion like a real backend's.
// Thread-safe; notifications are made from a thread of its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "usb/driver/driver.h"
#include "usb/driver/interrupt_queue.h"
#include "usb/driver/listener_slot.h"

namespace LumoTest {

namespace Drv = Brom::USB::Driver;

struct SFakeDevice {
    int interfaceClass = 0;
    Drv::EOpenStatus queryOpen = Drv::EOpenStatus::Ok;
    Drv::EOpenStatus portOpen = Drv::EOpenStatus::Ok;
    int32_t openError = 0; ///< errno of a failing open
    std::string holder;    ///< who holds it, for a failing open
    int32_t driverNameError = 0;
    std::string driverName = "lumo-fake";
    /// String indices the driver reports; a missing one fails with EIO.
    std::map<Drv::EStringIndex, uint8_t> stringIndex;
    std::optional<uint16_t> interfaceNumber;
    /// Control answers by (bmRequestType, bRequest, wValue); cut to wLength.
    /// A request without an answer stalls (EPIPE).
    std::map<std::tuple<uint8_t, uint8_t, uint16_t>, std::vector<uint8_t>> control;
    int32_t associateError = 0;
    int32_t registerError = 0;
    int32_t unregisterError = 0;
    int32_t submitReadError = 0;  ///< returned by every SubmitRead (0: accept)
    int32_t submitWriteError = 0;
};

/// A device of the main class that answers the whole identity query:
/// product 12, firmware kind 0, OS version/build, largest message.
SFakeDevice Instrument(uint16_t productId = 12, uint16_t osVersion = 110, uint16_t osBuild = 100,
                       uint32_t maxMessage = 4118, const std::string& productName = "Lumo Q7L");

/// A string descriptor with the given text (UTF-16LE, header included).
std::vector<uint8_t> StringDescriptor(const std::string& text);

class CFakeDriver final : public Drv::IDriver {
public:
    CFakeDriver() = default;
    ~CFakeDriver() override = default;

    // --- scripting (any thread) ---

    /// Lists the device from now on; `notify` tells the listener.
    void Plug(const std::string& path, const SFakeDevice& device, bool notify = true);
    /// Lists it no more; its open handles are gone (a pending read fails
    /// with ENODEV, later calls too).
    void Unplug(const std::string& path, bool notify = true);
    /// A device-change notification, made from another thread.
    void DeviceChange();
    /// A power notification, made from another thread.
    void Power(Drv::EPowerEvent event);
    void SetEnumerateError(int interfaceClass, int32_t error);
    void SetDevice(const std::string& path, const SFakeDevice& device);

    /// Whether the port handle of `path` has a read outstanding.
    bool ReadPending(const std::string& path);
    /// Completes the outstanding read of the port handle of `path` with
    /// `bytes` (copied into the reader's buffer) and `error`. False when no
    /// read is outstanding.
    bool CompleteRead(const std::string& path, const std::vector<uint8_t>& bytes, int32_t error = 0);
    /// The next read submitted on `path` completes at once with these bytes
    /// and this error.
    void CompleteNextReadAtOnce(const std::string& path, const std::vector<uint8_t>& bytes, int32_t error);
    /// A completion of a transfer the port handle of `path` never started
    /// (a misbehaving driver). False without an associated port handle.
    bool CompleteStray(const std::string& path, Drv::ETransfer transfer);
    /// Writes complete at once (default) or wait for CompleteWrite.
    void SetAutoCompleteWrites(bool automatic);
    bool WritePending(const std::string& path);
    bool CompleteWrite(const std::string& path, int32_t error = 0);
    /// Every frame written to `path`, in order.
    std::vector<std::vector<uint8_t>> Written(const std::string& path);
    /// Queues interrupt packets and signals the registered event.
    void QueueInterrupts(const std::string& path, size_t count, uint8_t first = 0, uint32_t length = 16);
    void SetInterruptError(const std::string& path, int32_t error);
    size_t QueuedInterrupts(const std::string& path);
    /// Control requests made on handles of `path`, in order.
    std::vector<Drv::SSetupPacket> ControlLog(const std::string& path);
    int EnumerateCalls();
    int Opens(const std::string& path, bool forPort);
    int Closes(const std::string& path);
    int Cancels(const std::string& path);
    /// Halts of the bulk IN endpoint of `path` cleared so far.
    int ReadHaltsCleared(const std::string& path);
    /// Halts of the bulk OUT endpoint of `path` cleared so far.
    int WriteHaltsCleared(const std::string& path);
    /// Handles of `path` still open.
    int OpenHandles(const std::string& path);
    bool EventRegistered(const std::string& path);
    /// ReadInterruptPacket calls on handles of `path` so far: each time the
    /// transport's listener thread goes round it reads at least once.
    int InterruptReads(const std::string& path);
    /// True when every completion made so far has been taken by the
    /// transport's completion thread and that thread waits for the next:
    /// the events it queued for them are on the GUI thread's queue.
    bool CompletionsTaken();

    // --- IDriver ---
    std::string BackendName() const override { return "fake"; }
    bool Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error) override;
    Drv::SOpenResult Open(const std::string& path, bool forPort) override;
    int32_t Close(Drv::Handle handle) override;
    int32_t DriverName(Drv::Handle handle, std::string& name) override;
    int32_t StringIndex(Drv::Handle handle, Drv::EStringIndex which, uint8_t& index) override;
    int32_t InterfaceNumber(Drv::Handle handle, uint16_t& number) override;
    int32_t Control(Drv::Handle handle, const Drv::SSetupPacket& setup, uint8_t* data, int32_t& error) override;
    int32_t Associate(Drv::Handle handle, uint32_t key) override;
    int32_t SubmitRead(Drv::Handle handle, uint8_t* buffer, uint32_t size) override;
    int32_t SubmitWrite(Drv::Handle handle, const uint8_t* data, uint32_t size) override;
    int32_t Cancel(Drv::Handle handle) override;
    int32_t ClearHalt(Drv::Handle handle, Drv::ETransfer endpoint) override;
    bool WaitCompletion(Drv::SCompletion& out, int32_t& error) override;
    void WakeCompletion() override;
    int32_t RegisterEvent(Drv::Handle handle, Drv::CDriverEvent* event) override;
    int32_t UnregisterEvent(Drv::Handle handle, Drv::CDriverEvent* event) override;
    int32_t ReadInterruptPacket(Drv::Handle handle, uint8_t* buffer, uint32_t size, int32_t& error) override;
    void SetListener(Drv::IDriverListener* listener) override;

private:
    struct SHandle {
        std::string path;
        bool forPort = false;
        bool gone = false;
        uint32_t key = 0;
        bool associated = false;
        bool readPending = false;
        uint8_t* readBuffer = nullptr;
        uint32_t readSize = 0;
        bool writePending = false;
        uint32_t writeSize = 0;
    };
    struct SState {
        SFakeDevice device;
        bool present = false;
        std::unique_ptr<Drv::CInterruptQueue> interrupts = std::make_unique<Drv::CInterruptQueue>();
        std::optional<std::pair<std::vector<uint8_t>, int32_t>> nextRead;
        std::vector<std::vector<uint8_t>> written;
        std::vector<Drv::SSetupPacket> controls;
        int queryOpens = 0;
        int portOpens = 0;
        int closes = 0;
        int cancels = 0;
        int interruptReads = 0;
        int readHaltsCleared = 0;
        int writeHaltsCleared = 0;
    };

    SHandle* Find(Drv::Handle handle);        // m_mutex held
    SHandle* PortHandle(const std::string& path); // m_mutex held
    void Complete(const SHandle& h, Drv::ETransfer transfer, uint32_t bytes, int32_t error); // m_mutex held
    void NotifyFromThread(bool power, Drv::EPowerEvent event);

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::map<std::string, SState> m_devices;
    std::vector<std::string> m_order; // plug order
    std::map<Drv::Handle, SHandle> m_handles;
    Drv::Handle m_next = 1;
    std::deque<Drv::SCompletion> m_completions;
    int m_wakes = 0;
    int m_completionWaiters = 0; // threads inside WaitCompletion
    std::map<int, int32_t> m_enumerateErrors;
    int m_enumerateCalls = 0;
    bool m_autoWrites = true;

    Drv::CListenerSlot m_listener;
};

} // namespace LumoTest
