#pragma once
// The `win32` driver backend: IDriver over the instrument's kernel driver on
// Windows (kernel_interface.h). Device interfaces are listed with SetupAPI,
// opened with CreateFile, bulk pipes read and written with overlapped
// ReadFile/WriteFile whose completions arrive on one I/O completion port,
// identity, control transfers and interrupt packets go through
// DeviceIoControl, and a hidden window hears device changes and power
// events (device_notifier.h). Every such call goes through an SWin32Api
// table.
//
// Paths: "<DevicePath>|<n>". Windows keeps an interface's DevicePath when
// its device leaves the bus and comes back (a reboot), but a path of this
// layer must change then; n counts the interface's arrivals, so the
// transport sees a reboot as a removal and an arrival even when one scan
// sees neither the gap nor the notification in between.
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
#include "usb/driver/win32/device_notifier.h"
#include "usb/driver/win32/win32_api.h"

namespace Brom::USB::Driver {

class CWin32Driver final : public IDriver {
public:
    /// Creates the completion port and the notifier window. Returns null with
    /// `error` (errno) when the system refuses. `api` must outlive the driver.
    static std::shared_ptr<CWin32Driver> Create(const SWin32Api& api, int32_t& error);

    /// Stops the notifier and closes the completion port. Handles still open
    /// are closed without completions.
    ~CWin32Driver() override;
    CWin32Driver(const CWin32Driver&) = delete;
    CWin32Driver& operator=(const CWin32Driver&) = delete;

    /// Whether event registrations use the 8-byte form (a 32-bit process on
    /// 64-bit Windows).
    bool WideEventRegistration() const { return m_wideRegistration; }
    /// The hidden window that hears device changes and power events.
    HWND NotifierWindow() const { return m_notifier.Window(); }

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

    /// One bulk transfer of an open handle: its OVERLAPPED is what the
    /// completion port hands back.
    struct STransfer {
        OVERLAPPED overlapped{};
        SOpen* owner = nullptr;
        ETransfer kind = ETransfer::Read;
        bool pending = false;
    };

    struct SOpen {
        HANDLE file = INVALID_HANDLE_VALUE;
        std::string key;       // the interface's entry in m_interfaces
        uint32_t arrival = 0;  // the arrival it was opened in
        bool forPort = false;
        bool associated = false;
        uint32_t completionKey = 0;
        bool closed = false;
        int users = 0;         // calls running on `file` outside m_mutex
        STransfer read;
        STransfer write;
    };

    /// What the backend knows of one device interface.
    struct SInterface {
        std::string devicePath; // as SetupAPI gives it
        int interfaceClass = 0;
        uint32_t arrival = 1;
        bool present = false;   // in the last listing of its class
        bool left = false;      // left the bus since that listing
        std::string location;
    };

    explicit CWin32Driver(const SWin32Api& api);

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

    const SWin32Api& m_api;
    HANDLE m_completionPort = nullptr;
    bool m_wideRegistration = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_unused; // an SOpen's users dropped to 0
    std::map<Handle, std::unique_ptr<SOpen>> m_opens;
    /// Closed handles whose transfers have not come back yet: their
    /// OVERLAPPEDs stay valid until the completion port returns them.
    std::vector<std::unique_ptr<SOpen>> m_closing;
    Handle m_nextHandle = 1;
    std::map<std::string, SInterface> m_interfaces;

    CDeviceNotifier m_notifier;
};

} // namespace Brom::USB::Driver
