#pragma once
// The USB manager: finds the instruments attached over USB, keeps one device
// slot for each, and runs the port I/O on the slots (open, close, the one
// outstanding bulk read, writes, interrupt packets).
//
// Threads:
// - GUI thread: construction, the 250 ms scan timer and the scan with all
//   its factory callbacks, device-change and power handling, every port
//   operation and every decision about a slot (report, restart a read,
//   clear a halt, reopen, close), every IStreamCallback call, destruction.
// - Completion thread: takes each finished bulk transfer, checks that it
//   belongs to its slot's open generation, leaves it in the slot's hand-off
//   and queues one event for the GUI thread.
// - Listener thread: the same for interrupt packets.
// The two transport threads reach the GUI thread only through events queued
// on the manager itself.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wx/timer.h>

#include "usb/clock.h"
#include "usb/device_driver_list.h"
#include "usb/device_info.h"
#include "usb/device_query.h"
#include "usb/driver/driver.h"
#include "usb/port_slot.h"
#include "usb/query_retry.h"
#include "usb/result.h"
#include "usb/usb_event.h"

namespace Brom::USB {

class IFactoryCallback;
class IStreamCallback;

class CUSBMan : public wxTimer {
public:
    static constexpr uint8_t kNoSlot = 255;
    static constexpr uint32_t kBufferSize = SPortSlot::kBufferSize;
    static constexpr int kScanDelayMs = 250;
    /// A read that fails this soon after the port opened counts as a success.
    static constexpr int kOpeningMs = 50;
    static constexpr int kWriteWaitMs = 5000;     ///< WriteAsync's wait for an earlier write
    static constexpr int kSyncWriteWaitMs = 100;  ///< WriteSync's wait for an earlier write
    static constexpr int kSyncWriteMs = 5000;     ///< WriteSync's wait for its own write
    static constexpr int kCancelWaitMs = 500;     ///< ClosePort's wait for the cancelled transfers

    /// Starts the transport on the installed driver (Driver::Current): slots
    /// with their buffers, the events, both threads. Throws XUSBException
    /// {kResultStartFailed, error} when no driver is installed or the system
    /// refuses an event or a thread. `clock` tells how long a port has been
    /// open. GUI thread.
    CUSBMan(IFactoryCallback* callback, int slotCount, std::shared_ptr<const IClock> clock = SteadyClock());
    /// Stops both threads; closes any port still open. GUI thread.
    ~CUSBMan() override;
    CUSBMan(const CUSBMan&) = delete;
    CUSBMan& operator=(const CUSBMan&) = delete;

    /// The process's manager, or null.
    static CUSBMan* Instance();

    /// (Re)arms the one-shot 250 ms scan timer. GUI thread.
    void ScheduleDeviceScan();
    /// Timer expiry: the device scan. GUI thread.
    void Notify() override;
    /// Compares the present device interfaces with the known ones: removals
    /// first, then arrivals, each into the first free slot; then opens again
    /// the ports that wait for it after a failed read and whose device is
    /// still listed. GUI thread.
    void UpdateDeviceList();

    /// Queries a device into `info`; reports a class outside the four as
    /// ManagerError {kResultUndefinedProduct, 0}. `error` holds the failed open's error.
    EQueryResult QueryDeviceCapabilities(const std::string& path, int interfaceClass,
                                         CUSBDeviceInfo& info, int32_t& error);

    /// Index of the slot holding `path`, or 255.
    uint8_t FindSlot(const std::string& path) const;
    /// Frees a slot: forgets its path, closes its port if open, resets it.
    void ReleaseSlot(int index);
    /// Resets a slot to free without closing its handle. GUI thread.
    void ResetSlot(int index);

    /// The slot's device record; null for a free slot or an index outside
    /// the table. GUI thread.
    CUSBDeviceInfo* GetDeviceInfo(int index) const;
    /// Entries of the known device list (may differ from the slots in use).
    uint16_t DeviceCount() const { return m_drivers.Count(); }
    int SlotCount() const { return static_cast<int>(m_slots.size()); }
    bool IsOpen(int index) const;
    bool IsAssigned(int index) const;
    void SetOpenDenied(int index, bool denied);
    /// Notes in the slot's record who holds the device ("" = nobody known).
    void SetHolder(int index, const std::string& holder);

    /// Suspend marks the open ports: their reads are neither reported nor
    /// restarted. Resume opens each marked port again for its stream (the
    /// sleep may have ended its transfers without a word); a port that cannot
    /// be opened again tells its stream why, unless its device is gone, which
    /// the scan then reports. GUI thread.
    void OnPowerBroadcast(Driver::EPowerEvent event);

    // --- port I/O (GUI thread; failures throw XUSBException) ---

    /// Opens the slot's device for `callback` and starts reading.
    /// Held by another application: flags the record, DeviceError
    /// {kResultDeviceBusy, error}, throws {kResultDeviceBusy, 0}. No
    /// permission: DeviceError and throw {kResultOpenFailed, error}.
    void OpenPort(int index, IStreamCallback* callback);
    /// Ends the outstanding transfers and closes the device; the stream is
    /// told nothing more of the slot once it returns.
    void ClosePort(int index);
    /// Starts the slot's one bulk read into its read buffer;
    /// {kResultReadPending, 0} when one is outstanding, {kResultReadFailed,
    /// error} when it cannot start.
    bool ReadAsync(int index);
    /// Copies the frame and starts writing it; returns its sequence number.
    /// Waits for an earlier write to finish, at most 5 s
    /// ({kResultWriteFailed, ETIMEDOUT}); while that write then stays
    /// pending, later writes fail the same way at once.
    int32_t WriteAsync(int index, const uint8_t* data, uint32_t length, uintptr_t tag);
    /// Writes a frame and waits for it (at most 5 s); returns the bytes
    /// written. Its completion is also reported, with tag 0.
    int32_t WriteSync(int index, const uint8_t* data, uint32_t length);
    /// Cancels the slot's outstanding transfers and waits briefly for them;
    /// nothing is reported of them.
    void CancelPending(int index);
    /// The stream a slot reports to (null when none). GUI thread.
    const IStreamCallback* GetCallback(int index);

    static int32_t NextWriteSequence();

private:
    class CRelay;

    void Init();
    void Shutdown();
    std::vector<SDeviceEntry> BuildDeviceList();
    void HandleRemovedDevices(const std::vector<std::string>& removed);
    void HandleArrivedDevices(const std::vector<SDeviceEntry>& arrived);
    /// Queries the device of an assigned slot and reports it (arrival,
    /// busy, no permission). One that another program held or that stopped
    /// answering is asked again 500 ms later, at most 3 times, before the
    /// outcome is reported; its slot keeps a new record meanwhile.
    void QueryArrived(int index, int interfaceClass, int retry);
    /// A retry that has come due: queries `path` again if it still has a slot.
    void RequeryDevice(const std::string& path, int interfaceClass, int retry);
    /// Opens again the ports left waiting for the scan after a failed read.
    void ReopenWaitingPorts();
    bool ValidIndex(int index) const { return index >= 0 && index < SlotCount(); }
    SPortSlot& Slot(int index);

    // Completion and listener threads: hand over, queue one event.
    void EventListenerThread();
    void IOCompletionThread();
    void DispatchCompletion(const Driver::SCompletion& completion);
    void ReadInterruptEvents(int index);

    // GUI thread: the decisions.
    void OnSlotEvent(CSlotEvent& event);
    /// Takes what the hand-off holds for the transfer, if anything, and
    /// when a read arrived.
    std::optional<Driver::SCompletion> TakeCompletion(int index, Driver::ETransfer transfer,
                                                      IClock::TimePoint* arrivedAt = nullptr);
    /// `arrivedAt`: when the completion thread handed it over.
    void HandleReadCompletion(int index, const Driver::SCompletion& completion, IClock::TimePoint arrivedAt);
    void HandleWriteCompletion(int index, const Driver::SCompletion& completion);
    /// Tells the owner of completions that found no transfer waiting.
    void HandleStrays(int index);
    void ReportStray(int index);
    void HandleInterrupts(int index);
    /// Waits until the slot's write is over, handling its completion here;
    /// false when `deadline` passed first.
    bool WaitWriteDone(int index, IClock::TimePoint deadline);
    /// Submits the frame in the slot's write buffer; throws {8, error}.
    void SubmitWrite(int index, const char* step);
    /// Starts the slot's read; a failure other than "already reading" or
    /// "device gone" goes to the owner's OnStreamError.
    void StartReadOrReport(int index);
    /// After a read failed: tells the owner once, then waits for the scan.
    void ReadFailed(int index, const Driver::SCompletion& completion, uint32_t bytes);
    /// Opens the slot's handle: registers its event, associates it, starts
    /// the read. On failure nothing stays open and the result is thrown.
    void OpenHandle(int index);
    /// Cancels the handle's transfers, unregisters its event and closes it;
    /// returns the unregistration's error. The owner hears nothing more of
    /// this open.
    int32_t CloseHandle(int index);
    /// Closes the port and opens it again for the same owner; a failure goes
    /// to the owner (unless the device is gone) and leaves the port Failed.
    void ReopenPort(int index, bool afterFailure);
    /// Closes the port for good; the owner stays, to hear of the removal.
    void FailPort(int index);

    IFactoryCallback* m_callback;
    std::shared_ptr<const IClock> m_clock;
    std::shared_ptr<Driver::IDriver> m_driver;
    CUSBDeviceDriverList m_drivers;
    std::vector<std::unique_ptr<SPortSlot>> m_slots;
    /// [0] the stop event, [1 + i] slot i's interrupt event.
    std::vector<std::unique_ptr<Driver::CDriverEvent>> m_events;
    std::unique_ptr<CRelay> m_relay;
    std::thread m_listener;
    std::thread m_completion;
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<CQueryRetry> m_queryRetry; ///< queries to run again (GUI thread)
};

} // namespace Brom::USB
