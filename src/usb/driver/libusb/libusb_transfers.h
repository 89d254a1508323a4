#pragma once
// The libusb backend's open handles and everything that moves data on them:
// claiming the interface, control transfers, the asynchronous bulk reads and
// writes with their completion queue, and the standing interrupt IN transfer
// of a port handle. Private to the backend.
//
// libusb runs a transfer's callback on whichever thread is handling the
// context's events: the completion thread in WaitCompletion, or the GUI
// thread while it waits inside Control, ClearHalt or Close. The callbacks
// therefore only queue (a completion, an interrupt packet) under the lock and
// never call out of the driver.

#include <atomic>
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
#include "usb/driver/libusb/libusb_device_list.h"

namespace Brom::USB::Driver {

class CLibusbTransfers {
public:
    explicit CLibusbTransfers(libusb_context* context);
    CLibusbTransfers(const CLibusbTransfers&) = delete;
    CLibusbTransfers& operator=(const CLibusbTransfers&) = delete;

    /// Takes over `usb` (opened on the device `info` describes): as a port
    /// (claims the interface, allocates the transfers, starts the standing
    /// interrupt transfer) or for queries (claims the interface, so that a
    /// device another program has claimed is refused as HeldByOther before
    /// anything is sent; a kernel driver that cannot be set aside is queried
    /// beside). The handle is closed on failure. GUI thread.
    SOpenResult Open(libusb_device_handle* usb, const SInterfaceInfo& info, bool forPort);

    /// Closes a handle: cancels its transfers and waits for them, pumping
    /// libusb's events (so callbacks may run on this thread), up to 5 s.
    /// ETIMEDOUT when they did not finish: libusb keeps them, and the
    /// handle is kept with them. GUI thread.
    int32_t Close(Handle handle);

    /// Closes every handle still open. Returns false when a transfer never
    /// finished, so that the context must not be ended. GUI thread.
    bool CloseAll();

    int32_t StringIndex(Handle handle, EStringIndex which, uint8_t& index);
    int32_t InterfaceNumber(Handle handle, uint16_t& number);
    bool IsOpen(Handle handle) const;
    int32_t Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error);
    int32_t Associate(Handle handle, uint32_t key);
    int32_t SubmitRead(Handle handle, uint8_t* buffer, uint32_t size);
    int32_t SubmitWrite(Handle handle, const uint8_t* data, uint32_t size);
    int32_t Cancel(Handle handle);
    int32_t ClearHalt(Handle handle, ETransfer endpoint);
    bool WaitCompletion(SCompletion& out, int32_t& error);
    void WakeCompletion();
    int32_t RegisterEvent(Handle handle, CDriverEvent* event);
    int32_t UnregisterEvent(Handle handle, CDriverEvent* event);
    int32_t ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error);

private:
    struct SOpenDevice;

    std::shared_ptr<SOpenDevice> Find(Handle handle) const;
    /// Claims the device's interface; false with `result` telling why not.
    bool Claim(SOpenDevice& device, SOpenResult& result);
    int32_t CloseDevice(const std::shared_ptr<SOpenDevice>& device);
    // The one bulk transfer of `which` direction, started on the device's pipe.
    int32_t SubmitBulk(Handle handle, ETransfer which, uint8_t* buffer, uint32_t size);
    void PumpEvents(int timeoutMs);

    static void LIBUSB_CALL OnBulkTransfer(libusb_transfer* transfer);
    static void LIBUSB_CALL OnInterruptTransfer(libusb_transfer* transfer);

    void BulkDone(SOpenDevice& device, libusb_transfer* transfer);
    void InterruptDone(SOpenDevice& device, libusb_transfer* transfer);

    libusb_context* const m_context;

    // Handles, transfer states, completions.
    mutable std::mutex m_mutex;
    std::map<Handle, std::shared_ptr<SOpenDevice>> m_handles;
    std::vector<std::shared_ptr<SOpenDevice>> m_stuck; // transfers never finished: never freed
    Handle m_nextHandle = 1;
    std::deque<SCompletion> m_completions;
    uint32_t m_wakes = 0;
    std::atomic<std::thread::id> m_completionThread{};
};

} // namespace Brom::USB::Driver
