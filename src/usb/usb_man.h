#pragma once
// The USB manager: finds the instruments attached over USB, keeps one device
// slot for each, and runs the port I/O on the slots (open, close, the one
// outstanding bulk read, writes, interrupt packets).
//
// Threads:
// - GUI thread: construction, the 250 ms scan timer and the scan with all
//   its factory callbacks, device-change and power handling, the read
//   restart, OpenPort, ClosePort, WriteAsync, WriteSync, destruction.
// - Completion thread: every finished bulk read and write, reported through
//   the slot's IStreamCallback.
// - Listener thread: interrupt packets, reported through OnInterruptData.
// The two transport threads reach the GUI thread only through the stream's
// posted events and through events queued on the manager itself.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/timer.h>

#include "usb/device_driver_list.h"
#include "usb/device_info.h"
#include "usb/device_query.h"
#include "usb/driver/driver.h"
#include "usb/port_slot.h"
#include "usb/query_retry.h"
#include "usb/result.h"

namespace Brom::USB {

class IFactoryCallback;
class IStreamCallback;

class CUSBMan : public wxTimer {
public:
    static constexpr uint8_t kNoSlot = 255;
    static constexpr uint32_t kBufferSize = SPortSlot::kBufferSize;
    static constexpr int kScanDelayMs = 250;
    static constexpr int kOpeningMs = 50;
    static constexpr int kWriteWaitMs = 5000;     ///< WriteAsync's wait for an earlier write
    static constexpr int kSyncWriteWaitMs = 100;  ///< WriteSync's wait for an earlier write
    static constexpr int kSyncWriteMs = 5000;     ///< WriteSync's wait for its own write

    /// Starts the transport on the installed driver (Driver::Current): slots
    /// with their buffers, the events, both threads. Throws XUSBException
    /// {kResultStartFailed, error} when no driver is installed or the system
    /// refuses an event or a thread. GUI thread.
    CUSBMan(IFactoryCallback* callback, int slotCount);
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
    /// first, then arrivals, each into the first free slot. GUI thread.
    void UpdateDeviceList();

    /// Queries a device into `info`; reports a class outside the four as
    /// ManagerError {kResultUndefinedProduct, 0}. `error` holds the failed open's error.
    EQueryResult QueryDeviceCapabilities(const std::string& path, int interfaceClass,
                                         CUSBDeviceInfo& info, int32_t& error);

    /// Index of the slot holding `path`, or 255.
    uint8_t FindSlot(const std::string& path) const;
    /// Frees a slot: forgets its path, closes its port if open, resets it.
    void ReleaseSlot(int index);
    /// Resets a slot to free without closing its handle.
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

    /// Suspend marks the open slots; resume clears the marks and restarts
    /// their reads. GUI thread.
    void OnPowerBroadcast(Driver::EPowerEvent event);

    // --- port I/O (GUI thread; failures throw XUSBException) ---

    /// Opens the slot's device for `callback` and starts reading.
    /// Held by another application: flags the record, DeviceError
    /// {kResultDeviceBusy, error}, throws {kResultDeviceBusy, 0}. No
    /// permission: DeviceError and throw {kResultOpenFailed, error}.
    void OpenPort(int index, IStreamCallback* callback);
    /// Ends the outstanding transfers and closes the device; no completion of
    /// the slot is reported once it returns.
    void ClosePort(int index);
    /// Starts the slot's one bulk read into its read buffer;
    /// {kResultReadPending, 0} when one is outstanding, {kResultReadFailed,
    /// error} when it cannot start.
    bool ReadAsync(int index);
    /// Copies the frame and starts writing it; returns its sequence number.
    /// Waits for an earlier write to finish, at most 5 s
    /// ({kResultWriteFailed, ETIMEDOUT}).
    int32_t WriteAsync(int index, const uint8_t* data, uint32_t length, uintptr_t tag);
    /// Writes a frame and waits for it (at most 5 s); returns the bytes
    /// written. Its completion is also reported, with tag 0.
    int32_t WriteSync(int index, const uint8_t* data, uint32_t length);
    /// Starts the slot's next bulk read now if one is due: the last read
    /// brought its bytes and the restart it queued has not run yet. The
    /// receiver of those bytes calls it before it acts on them, so that the
    /// read is outstanding again before the next request goes out; the queued
    /// restart then finds nothing to do. Does nothing otherwise.
    void ResumeRead(int index);
    /// Cancels the slot's outstanding transfers and waits briefly for them.
    void CancelPending(int index);
    /// The stream a slot reports to (null when none). GUI thread.
    const IStreamCallback* GetCallback(int index);

    static int32_t NextWriteSequence();

protected:
    /// Runs on the completion thread for a completion of no outstanding
    /// transfer, after the slot's generation was found current and before
    /// the report. Lets a test close and reopen the port at that moment.
    virtual void BeforeStrayReport(int /*index*/) {}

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
    bool ValidIndex(int index) const { return index >= 0 && index < SlotCount(); }
    SPortSlot& Slot(int index);

    void EventListenerThread();
    void IOCompletionThread();
    void DispatchCompletion(const Driver::SCompletion& completion);
    void OnReadCompleted(int index, const Driver::SCompletion& completion);
    void OnWriteCompleted(int index, const Driver::SCompletion& completion);
    void ReadInterruptEvents(int index);
    /// The read restart queued by a completed read (GUI thread).
    void RestartRead(int index, uint32_t generation);
    /// After a stalled read: clears the bulk IN halt and reads again; when
    /// that fails, reports it and reopens the port (GUI thread).
    void ClearHaltAndRead(int index, uint32_t generation);
    /// After a failed read that was reported: closes the port and opens it
    /// again for the same stream; a failing open goes to that stream's
    /// OnStreamError (GUI thread).
    void ReopenPort(int index, uint32_t generation);
    /// After a read failed again on a reopened port: closes it (GUI thread).
    void ClosePortAfterFailure(int index, uint32_t generation);
    /// Starts the slot's read; a failure other than "already reading" or
    /// "device gone" goes to the slot's OnStreamError. GUI thread.
    void StartReadOrReport(int index);
    /// Closes a handle that OpenPort could not finish opening, then throws.
    [[noreturn]] void AbandonOpen(int index, const SUSBResult& result);
    /// A completion that belongs to no transfer of the slot.
    void ReportStray(int index, uint32_t generation);

    IFactoryCallback* m_callback;
    bool m_reopening = false; ///< OpenPort runs for ReopenPort (GUI thread)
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
