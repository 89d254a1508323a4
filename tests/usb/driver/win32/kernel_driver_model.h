#pragma once
// A model of Windows with the instrument's kernel driver installed, for the
// Windows backend's tests: SetupAPI's listing of the driver's interface
// classes, CreateFile on an interface path (exclusive), overlapped bulk
// ReadFile/WriteFile completed as the I/O manager does (the OVERLAPPED's
// status and length set, a packet queued on the real completion port the
// handle joined), the driver's control codes, interrupt packets queued and
// an event set, and WM_DEVICECHANGE sent to the windows that registered for
// a class. Behind it sit USB device models (the emulated instrument), which
// stall, leave the bus, reboot and come back at a new address as hardware
// does.
//
// A device may instead be bound to WinUSB (its service "WinUSB"): then the
// driver's control codes and ReadFile/WriteFile are refused, and WinUSB's
// functions serve it as WinUSB does: one opener, WinUsb_Initialize on an
// overlapped handle, pipes named by endpoint address, a zero-length packet
// after a write that fills its last packet only under SHORT_PACKET_TERMINATE,
// no queue for interrupt packets (a packet waits in the device until a read
// of the interrupt pipe is out), ResetPipe clearing the device's halt. Every
// device is also listed as a plain USB device (GUID_DEVINTERFACE_USB_DEVICE),
// and one may be plugged in with no interface of the driver's classes at all.
//
// Its SWin32Api (Api()) replaces the system's functions; completion ports,
// events and windows stay the system's own. One model at a time per process.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/driver/emulated/usb_device_model.h"
#include "usb/driver/win32/win32_api.h"

namespace LumoTest {

class CKernelDriverModel {
public:
    /// The name the driver gives for IOCTL 0x222080, and its service's name.
    static constexpr const char* kDriverName = "LumoUsbK";
    static constexpr const char* kWinUsb = "WinUSB";
    /// AddDevice's class for a device listed only as a plain USB device.
    static constexpr int kNoInterfaceClass = -1;

    /// Calls that can be made to fail once (FailNext).
    enum class ECall { GetClassDevs, CreateFile, DeviceIoControl, ReadFile, WriteFile, Associate, WinUsbInitialize };

    CKernelDriverModel();
    ~CKernelDriverModel();
    CKernelDriverModel(const CKernelDriverModel&) = delete;
    CKernelDriverModel& operator=(const CKernelDriverModel&) = delete;

    /// The table that reaches this model.
    const Brom::USB::Driver::SWin32Api& Api() const { return m_api; }

    /// Plugs a device in under interface class `interfaceClass` (0..3);
    /// `instance` is the instance part of its interface path (a serial
    /// number). Returns its number. Any thread.
    /// `service`: the driver bound to it (kDriverName, kWinUsb, another
    /// name, or "" for none, whose service cannot be read).
    int AddDevice(std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> device, int interfaceClass, const std::string& instance,
                  const std::string& service = kDriverName);

    /// The process is 32-bit on 64-bit Windows (IsWow64Process).
    void SetWow64(bool wow64);
    /// The next call of that kind fails with the Windows error `code`.
    void FailNext(ECall call, DWORD code);
    /// A cancelled request (CancelIoEx, or the handle's close) finishes
    /// `milliseconds` later, on a thread of the model's; negative: never.
    void DelayCancellation(int milliseconds);
    /// The interface path device n has as a plain USB device ("" while off
    /// the bus).
    std::string UsbDevicePath(int device) const;
    /// Whether the OUT pipe of an open WinUSB handle of device n sends a
    /// zero-length packet after a transfer that fills its last packet.
    bool ShortPacketTerminate(int device) const;

    /// The interface path device n has now ("" while it is off the bus).
    std::string DevicePath(int device) const;
    /// Handles of the driver open now.
    size_t OpenHandles() const;
    /// Bulk and interrupt reads the driver holds (pending, or cancelled and
    /// not finished yet), over all handles.
    size_t PendingReads() const;
    /// Bulk writes the device NAKs that the driver still holds.
    size_t PendingWrites() const;
    /// Input length of the last event (un)registration the driver took.
    DWORD LastRegistrationSize() const;
    /// Windows registered for device-change notification.
    size_t NotificationRegistrations() const;
    /// Interrupt packets the driver has queued and not handed out.
    size_t QueuedInterruptPackets() const;

private:
    class CObserver;

    struct SDevice {
        std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> model;
        int interfaceClass = 0;
        std::string instance;
        std::string service;
        std::string path; // while attached
        std::unique_ptr<CObserver> observer;
    };

    struct SRequest {
        OVERLAPPED* overlapped = nullptr;
        uint8_t* buffer = nullptr;
        DWORD size = 0;
    };

    struct SFile {
        int device = 0;
        uint8_t address = 0;
        bool port = false;       // opened for writing: the interface is claimed
        bool overlapped = false;
        bool winUsb = false;     // WinUsb_Initialize took it
        bool shortPacketTerminate = false;
        bool gone = false;       // the device left that address
        HANDLE completionPort = nullptr;
        ULONG_PTR key = 0;
        std::deque<SRequest> reads;
        std::deque<SRequest> interruptReads; // WinUSB's
        std::deque<SRequest> writes;         // the device NAKs them: pending until cancelled or gone
        HANDLE event = nullptr;
        std::deque<std::vector<uint8_t>> interrupts;
    };

    struct SListing {
        std::vector<std::string> paths;
        std::vector<std::string> locations;
        std::vector<std::string> services;
        GUID guid{};
    };

    /// A cancelled request whose completion is late.
    struct SLate {
        OVERLAPPED* overlapped = nullptr;
        HANDLE completionPort = nullptr;
        ULONG_PTR key = 0;
        ULONGLONG due = 0; // GetTickCount64; 0: never
    };

    // The system's functions, as the model answers them (m_mutex taken
    // inside; `error` is what the caller reads with GetLastError).
    HDEVINFO GetClassDevs(const GUID* guid, DWORD flags, DWORD& error);
    BOOL EnumInterfaces(HDEVINFO set, const GUID* guid, DWORD index, SP_DEVICE_INTERFACE_DATA* data, DWORD& error);
    BOOL InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                         DWORD size, DWORD* required, SP_DEVINFO_DATA* device, DWORD& error);
    BOOL RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* type, BYTE* buffer,
                          DWORD size, DWORD* required, DWORD& error);
    BOOL DestroyList(HDEVINFO set, DWORD& error);
    HANDLE CreateFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, DWORD& error);
    BOOL CloseHandle(HANDLE handle, DWORD& error);
    BOOL DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned, OVERLAPPED* overlapped, DWORD& error);
    BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped, DWORD& error);
    BOOL WriteFile(HANDLE handle, const void* data, DWORD size, DWORD* done, OVERLAPPED* overlapped, DWORD& error);
    BOOL GetOverlappedResult(OVERLAPPED* overlapped, DWORD* done, BOOL wait, DWORD& error);
    BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped, DWORD& error);
    HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads, DWORD& error);
    HDEVNOTIFY RegisterNotification(HANDLE window, const void* filter, DWORD flags, DWORD& error);
    BOOL WinUsbInitialize(HANDLE handle, WINUSB_INTERFACE_HANDLE* usb, DWORD& error);
    BOOL WinUsbFree(WINUSB_INTERFACE_HANDLE usb, DWORD& error);
    BOOL QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, USB_INTERFACE_DESCRIPTOR* out,
                                DWORD& error);
    BOOL QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, UCHAR index, WINUSB_PIPE_INFORMATION* out,
                   DWORD& error);
    BOOL SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG policy, ULONG size, const void* value,
                       DWORD& error);
    BOOL ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, uint8_t* buffer, ULONG size, OVERLAPPED* overlapped,
                  DWORD& error);
    BOOL WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, const uint8_t* data, ULONG size, OVERLAPPED* overlapped,
                   DWORD& error);
    BOOL ControlTransfer(WINUSB_INTERFACE_HANDLE usb, const WINUSB_SETUP_PACKET& setup, uint8_t* buffer, ULONG size,
                         ULONG* done, OVERLAPPED* overlapped, DWORD& error);
    BOOL ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, DWORD& error);
    BOOL UnregisterNotification(HDEVNOTIFY notification, DWORD& error);

    // Trampolines for the table.
    static HDEVINFO WINAPI ApiGetClassDevs(const GUID*, PCSTR, HWND, DWORD);
    static WINBOOL WINAPI ApiEnumInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
    static WINBOOL WINAPI ApiInterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                             DWORD, PDWORD, PSP_DEVINFO_DATA);
    static WINBOOL WINAPI ApiRegistryProperty(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD);
    static WINBOOL WINAPI ApiDestroyList(HDEVINFO);
    static HANDLE WINAPI ApiCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    static WINBOOL WINAPI ApiCloseHandle(HANDLE);
    static WINBOOL WINAPI ApiDeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static WINBOOL WINAPI ApiReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static WINBOOL WINAPI ApiWriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static WINBOOL WINAPI ApiGetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, WINBOOL);
    static WINBOOL WINAPI ApiCancelIoEx(HANDLE, LPOVERLAPPED);
    static HANDLE WINAPI ApiCreateIoCompletionPort(HANDLE, HANDLE, ULONG_PTR, DWORD);
    static WINBOOL WINAPI ApiIsWow64Process(HANDLE, PBOOL);
    static HDEVNOTIFY WINAPI ApiRegisterNotification(HANDLE, LPVOID, DWORD);
    static WINBOOL WINAPI ApiUnregisterNotification(HDEVNOTIFY);
    static WINBOOL WINAPI ApiWinUsbInitialize(HANDLE, PWINUSB_INTERFACE_HANDLE);
    static WINBOOL WINAPI ApiWinUsbFree(WINUSB_INTERFACE_HANDLE);
    static WINBOOL WINAPI ApiQueryInterfaceSettings(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR);
    static WINBOOL WINAPI ApiQueryPipe(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION);
    static WINBOOL WINAPI ApiSetPipePolicy(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
    static WINBOOL WINAPI ApiReadPipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
    static WINBOOL WINAPI ApiWritePipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
    static WINBOOL WINAPI ApiControlTransfer(WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG,
                                             LPOVERLAPPED);
    static WINBOOL WINAPI ApiResetPipe(WINUSB_INTERFACE_HANDLE, UCHAR);

    // Device side (the models' threads).
    void OnDetached(int device, uint8_t oldAddress);
    void OnAttached(int device);
    void OnBulkInReady(int device);
    void OnInterruptReady(int device);
    void SendDeviceChange(int interfaceClass, const std::string& path, WPARAM kind);

    // With m_mutex held.
    std::string PathOf(int device) const;
    std::string PathOf(int device, const GUID& guid) const;
    SFile* Find(HANDLE handle);
    SFile* FindWinUsb(WINUSB_INTERFACE_HANDLE usb);
    bool IsWinUsb(const SFile& file) const;
    /// Cancels one request: finished now, later or never (DelayCancellation).
    void Cancel(SFile& file, OVERLAPPED* overlapped);
    void CancelAll(SFile& file);
    void FinishLate();
    bool Failing(ECall call, DWORD& error);
    void Complete(SFile& file, OVERLAPPED* overlapped, LONG status, DWORD bytes);
    void ServeReads(SFile& file);
    void ServeInterruptReads(SFile& file);
    void PullInterrupts(SFile& file);
    BOOL Ioctl(SFile& file, DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
               DWORD* returned, DWORD& error);

    Brom::USB::Driver::SWin32Api m_api;

    mutable std::mutex m_mutex;
    std::condition_variable m_completed;
    std::vector<SDevice> m_devices;
    std::map<HANDLE, SFile> m_files;
    std::map<HDEVINFO, SListing> m_listings;
    std::map<HDEVNOTIFY, std::pair<HWND, GUID>> m_notifications;
    std::map<ECall, DWORD> m_failures;
    uintptr_t m_nextObject = 0x7A000000;
    bool m_wow64 = false;
    int m_cancelDelay = 0;
    std::vector<SLate> m_late;
    std::condition_variable m_lateChanged;
    bool m_stopping = false;
    std::thread m_lateThread;
    DWORD m_lastRegistrationSize = 0;
};

} // namespace LumoTest
