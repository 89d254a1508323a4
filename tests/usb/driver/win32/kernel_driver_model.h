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
// Its SWin32Api (Api()) replaces the system's functions; completion ports,
// events and windows stay the system's own. One model at a time per process.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/usb_device_model.h"
#include "usb/driver/win32/win32_api.h"

namespace LumoTest {

class CKernelDriverModel {
public:
    /// The name the driver gives for IOCTL 0x222080.
    static constexpr const char* kDriverName = "LumoUsbK";

    /// Calls that can be made to fail once (FailNext).
    enum class ECall { GetClassDevs, CreateFile, DeviceIoControl, ReadFile, WriteFile, Associate };

    CKernelDriverModel();
    ~CKernelDriverModel();
    CKernelDriverModel(const CKernelDriverModel&) = delete;
    CKernelDriverModel& operator=(const CKernelDriverModel&) = delete;

    /// The table that reaches this model.
    const Brom::USB::Driver::SWin32Api& Api() const { return m_api; }

    /// Plugs a device in under interface class `interfaceClass` (0..3);
    /// `instance` is the instance part of its interface path (a serial
    /// number). Returns its number. Any thread.
    int AddDevice(std::shared_ptr<Lumo::Emulator::IUsbDeviceModel> device, int interfaceClass, const std::string& instance);

    /// The process is 32-bit on 64-bit Windows (IsWow64Process).
    void SetWow64(bool wow64);
    /// The next call of that kind fails with the Windows error `code`.
    void FailNext(ECall call, DWORD code);

    /// The interface path device n has now ("" while it is off the bus).
    std::string DevicePath(int device) const;
    /// Handles of the driver open now.
    size_t OpenHandles() const;
    /// Bulk reads the driver holds (pending), over all handles.
    size_t PendingReads() const;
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
        bool gone = false;       // the device left that address
        HANDLE completionPort = nullptr;
        ULONG_PTR key = 0;
        std::deque<SRequest> reads;
        HANDLE event = nullptr;
        std::deque<std::vector<uint8_t>> interrupts;
    };

    struct SListing {
        std::vector<std::string> paths;
        std::vector<std::string> locations;
        GUID guid{};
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
    BOOL CancelIoEx(HANDLE handle, DWORD& error);
    HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads, DWORD& error);
    HDEVNOTIFY RegisterNotification(HANDLE window, const void* filter, DWORD flags, DWORD& error);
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

    // Device side (the models' threads).
    void OnDetached(int device, uint8_t oldAddress);
    void OnAttached(int device);
    void OnBulkInReady(int device);
    void OnInterruptReady(int device);
    void SendDeviceChange(int interfaceClass, const std::string& path, WPARAM kind);

    // With m_mutex held.
    std::string PathOf(int device) const;
    SFile* Find(HANDLE handle);
    bool Failing(ECall call, DWORD& error);
    void Complete(SFile& file, OVERLAPPED* overlapped, LONG status, DWORD bytes);
    void ServeReads(SFile& file);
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
    DWORD m_lastRegistrationSize = 0;
};

} // namespace LumoTest
