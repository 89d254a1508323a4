#pragma once
// The `win32` driver backend: IDriver on Windows, over whichever driver the
// system has bound to the instrument. Device interfaces are listed with
// SetupAPI, each with the service bound to its device (SPDRP_SERVICE), and
// opened with CreateFile; the completions of bulk transfers arrive on one I/O
// completion port; a hidden window hears device changes and power events
// (device_notifier.h). Every such call goes through an SWin32Api table.
//
// Two ways to the device, chosen per interface by its service:
// - the instrument's kernel driver (kernel_interface.h): overlapped
//   ReadFile/WriteFile on the bulk pipes; identity, control transfers and
//   interrupt packets through its control codes (DeviceIoControl);
// - WinUSB (winusb_interface.h): overlapped WinUsb_ReadPipe/WritePipe on the
//   pipes it names; control transfers with WinUsb_ControlTransfer; identity
//   from the bound service and the descriptors; a stall cleared with
//   WinUsb_ResetPipe; the interrupt IN pipe read continuously (its
//   completions come through the same port) into an interrupt queue, since
//   WinUSB keeps none.
//
// Teardown: Close (and the destructor) cancel what a handle has out and wait,
// at most kCloseBound, until the system has finished with each OVERLAPPED
// and buffer; one that never finishes is kept for the process's lifetime,
// never freed.
//
// Paths: "<DevicePath>|<n>". Windows keeps an interface's DevicePath when
// its device leaves the bus and comes back (a reboot), but a path of this
// layer must change then; n counts the interface's arrivals, so the
// transport sees a reboot as a removal and an arrival even when one scan
// sees neither the gap nor the notification in between.
//
// Writes: neither the instrument's driver nor WinUSB (whose OUT pipe has no
// transfer timeout set) gives up on a device that NAKs. A write still out
// kWriteTimeoutMs after its start is cancelled by WaitCompletion, which keeps
// the deadlines, and completes with ETIMEDOUT.
//
// Threads: as IDriver says. WaitCompletion is the completion port's only
// reader.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/driver/driver.h"
#include "usb/driver/interrupt_queue.h"
#include "usb/driver/win32/device_notifier.h"
#include "usb/driver/win32/win32_api.h"
#include "usb/driver/win32/winusb_interface.h"

namespace Brom::USB::Driver {

class CWin32Driver final : public IDriver {
public:
    /// The bound service that makes an interface a WinUSB one (compared
    /// without regard to case).
    static constexpr const char* kWinUsbService = "WinUSB";
    /// How long Close waits for cancelled I/O to finish.
    static constexpr DWORD kCloseBoundMs = 5000;

    /// An instrument of the maker that Windows lists but that no driver of
    /// ours serves: its device path (or interface path) and the service
    /// bound to it ("" when none is).
    struct SUnserved {
        std::string devicePath;
        std::string service;
    };

    /// Creates the completion port and the notifier window. Returns null with
    /// `error` (errno) when the system refuses. `api` must outlive the driver.
    static std::shared_ptr<CWin32Driver> Create(const SWin32Api& api, int32_t& error);

    /// Stops the notifier; handles still open are cancelled, waited for (one
    /// kCloseBoundMs for all) and closed without completions; then closes the
    /// completion port. What the system never finished with is not freed.
    ~CWin32Driver() override;
    CWin32Driver(const CWin32Driver&) = delete;
    CWin32Driver& operator=(const CWin32Driver&) = delete;

    /// Whether event registrations use the 8-byte form (a 32-bit process on
    /// 64-bit Windows).
    bool WideEventRegistration() const { return m_wideRegistration; }
    /// The hidden window that hears device changes and power events.
    HWND NotifierWindow() const { return m_notifier.Window(); }

    /// The maker's instruments Windows sees but this backend cannot talk to:
    /// those among all USB devices (GUID_DEVINTERFACE_USB_DEVICE) that none
    /// of the interface classes lists, and the interfaces of a class whose
    /// bound service cannot be read. GUI thread. Returns false with `error`
    /// when the listing failed.
    bool UnservedInstruments(std::vector<SUnserved>& out, int32_t& error);

    // --- IDriver ---
    std::string BackendName() const override { return "win32"; }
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
    struct SOpen;

    /// One transfer of an open handle: its OVERLAPPED is what the
    /// completion port hands back.
    struct STransfer {
        OVERLAPPED overlapped{};
        SOpen* owner = nullptr;
        ETransfer kind = ETransfer::Read;
        bool interrupt = false; // WinUSB's standing interrupt IN read
        bool pending = false;   // started, its packet not yet taken from the port
        ULONGLONG deadline = 0; // a write's (GetTickCount64); 0: none
        bool timedOut = false;  // cancelled at its deadline
    };

    struct SOpen {
        explicit SOpen(const SWin32Api& api) : usb(api) {}
        HANDLE file = INVALID_HANDLE_VALUE;
        std::string key;       // the interface's entry in m_interfaces
        uint32_t arrival = 0;  // the arrival it was opened in
        std::string service;   // bound to its device when it was opened
        bool winUsb = false;
        bool forPort = false;
        bool associated = false;
        uint32_t completionKey = 0;
        bool closed = false;
        int users = 0;         // calls running on `file` outside m_mutex
        STransfer read;
        STransfer write;
        // WinUSB only.
        CWinUsbInterface usb;
        STransfer interrupt;
        std::vector<uint8_t> interruptBuffer;
        CInterruptQueue packets;
    };

    /// What the backend knows of one device interface.
    struct SInterface {
        std::string devicePath; // as SetupAPI gives it
        int interfaceClass = 0;
        uint32_t arrival = 1;
        bool present = false;   // in the last listing of its class
        bool left = false;      // left the bus since that listing
        std::string location;
        std::string service;    // bound to its device
    };

    /// One member of a SetupAPI listing of an interface class.
    struct SFound {
        std::string devicePath;
        std::string location;
        std::string service;
        bool serviceKnown = false;
    };

    explicit CWin32Driver(const SWin32Api& api);

    /// The present interfaces of `guid`. Returns 0 or errno.
    int32_t ListInterfaces(const GUID& guid, std::vector<SFound>& found);

    static std::string KeyOf(const std::string& devicePath);
    /// The open handle, null when unknown or closed (m_mutex held).
    SOpen* Find(Handle handle);
    /// DeviceIoControl without an OVERLAPPED on an open handle, which Close
    /// does not close while the call runs. Returns 0 or errno.
    int32_t Ioctl(Handle handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned);
    int32_t EventIoctl(Handle handle, DWORD code, CDriverEvent* event);
    /// The endpoint address of the control interface's bulk pipe, from the
    /// configuration descriptor.
    int32_t BulkEndpoint(Handle handle, ETransfer endpoint, uint8_t& address);
    /// The interface of an open handle left the bus: its next listing is a
    /// new arrival (m_mutex held).
    void InterfaceLeft(const SOpen& open);
    int32_t SubmitTransfer(Handle handle, ETransfer kind, uint8_t* buffer, uint32_t size);
    SOpenResult OpenKernelDriver(const std::string& devicePath, bool forPort, SOpen& open);
    SOpenResult OpenWinUsb(const std::string& devicePath, bool forPort, SOpen& open);
    /// The open handle, kept from closing until Done(); null when unknown.
    SOpen* Use(Handle handle);
    void Done(SOpen& open);
    /// Starts WinUSB's standing interrupt read (m_mutex held).
    void StartInterruptRead(SOpen& open);
    /// Whether the system still holds the transfer's OVERLAPPED and buffer.
    static bool InFlight(const STransfer& transfer);
    static bool InFlight(const SOpen& open);
    /// Cancels what `open` has out and waits, at most until `deadline`
    /// (GetTickCount64), for the system to finish with it; m_mutex held,
    /// released while waiting. Returns whether it finished.
    bool Settle(SOpen& open, ULONGLONG deadline, std::unique_lock<std::mutex>& lock);
    /// Closes the file (and WinUSB's handle on it); m_mutex held.
    int32_t Release(SOpen& open);
    /// The earliest deadline of a write still out, 0 when none (m_mutex held).
    ULONGLONG EarliestDeadline() const;
    /// Cancels each write out past its deadline (m_mutex held).
    void CancelOverdue(ULONGLONG now);

    /// A packet without an OVERLAPPED under this key tells WaitCompletion
    /// that a write with an earlier deadline than the one it waits for has
    /// started; the transport never sees it. Ports' keys are 32-bit.
    static constexpr ULONG_PTR kDeadlineKey = ~ULONG_PTR{0};

    const SWin32Api& m_api;
    HANDLE m_completionPort = nullptr;
    bool m_wideRegistration = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_unused; // an SOpen's users dropped to 0
    std::map<Handle, std::unique_ptr<SOpen>> m_opens;
    /// Closed handles whose transfers have finished but whose packets the
    /// completion port still holds: their OVERLAPPEDs stay valid until it
    /// hands them back.
    std::vector<std::unique_ptr<SOpen>> m_closing;
    /// Closed handles whose transfers never finished: the system may still
    /// write into them, so they are never freed.
    std::vector<std::unique_ptr<SOpen>> m_stuck;
    Handle m_nextHandle = 1;
    std::map<std::string, SInterface> m_interfaces;
    /// The deadline WaitCompletion waits until (0: none, it waits for ever).
    ULONGLONG m_waitingUntil = 0;

    CDeviceNotifier m_notifier;
};

} // namespace Brom::USB::Driver
