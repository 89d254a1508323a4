/*
 * Runs a hidden window on its own thread and turns the device and power messages it receives into
 * listener calls. Start launches the thread and blocks until Run reports whether the window
 * exists; Run then pumps messages, and WindowProc hands each one to OnMessage. Stop posts
 * WM_CLOSE, which unregisters the notifications, destroys the window and ends the loop, then joins
 * the thread. m_startMutex guards only the startup handshake.
 */
#include "usb/driver/win32/device_notifier.h"

#include <cerrno>
#include <cstring>

#include "usb/driver/win32/kernel_interface.h"
#include "usb/driver/win32/win32_error.h"

namespace Brom::USB::Driver {

namespace {

constexpr const char* kWindowClass = "LumoUsbNotifier";

// The class is registered once per process; a second notifier reuses it.
int32_t RegisterWindowClass()
{
    static std::once_flag once;
    // Kept for the life of the process: call_once does not retry, so a failed registration is
    // returned to every later Start as well.
    static int32_t error = 0;
    std::call_once(once, [] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &DefWindowProcA; // replaced per window at creation
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kWindowClass;
        if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            error = ErrnoFromWin32(GetLastError());
    });
    return error;
}

} // namespace

// The table is held by reference and must outlive the notifier; an empty callback is allowed.
CDeviceNotifier::CDeviceNotifier(const SWin32Api& api, std::function<void(const std::string&)> onInterfaceRemoved)
    : m_api(api), m_onInterfaceRemoved(std::move(onInterfaceRemoved))
{
}

CDeviceNotifier::~CDeviceNotifier()
{
    // Destroying a std::thread that is still joinable would terminate the process.
    Stop();
}

int32_t CDeviceNotifier::Start()
{
    if (m_thread.joinable())
        return 0;
    if (const int32_t error = RegisterWindowClass(); error != 0)
        return error;
    // Reset before the thread exists, so no lock is needed, and a Start after Stop cannot see the
    // previous run's result.
    m_ready = false;
    m_startError = 0;
    m_thread = std::thread([this] { Run(); });
    std::unique_lock lock(m_startMutex);
    m_started.wait(lock, [this] { return m_ready; });
    if (m_startError != 0) {
        lock.unlock();
        // Joining leaves m_thread unjoinable, so a later Start tries again instead of returning 0
        // at the top.
        m_thread.join();
        return m_startError;
    }
    return 0;
}

void CDeviceNotifier::Stop()
{
    if (!m_thread.joinable())
        return;
    // The window's own thread takes it down (WM_CLOSE below).
    if (m_window)
        PostMessageA(m_window, WM_CLOSE, 0, 0);
    m_thread.join();
    m_window = nullptr;
}

void CDeviceNotifier::Run()
{
    HWND window = CreateWindowExA(0, kWindowClass, "Lumo USB", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT,
                                  200, 150, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window) {
        // The object pointer goes in before the procedure is swapped, so WindowProc finds it from
        // its first message. Messages sent during creation went to DefWindowProcA.
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CDeviceNotifier::WindowProc));
        Register(window);
    }
    {
        std::lock_guard lock(m_startMutex);
        m_window = window;
        m_startError = window ? 0 : ErrnoFromWin32(GetLastError());
        // A failed creation must not report 0, which Start would take for success.
        if (!window && m_startError == 0)
            m_startError = EIO;
        m_ready = true;
    }
    m_started.notify_all();
    if (!window)
        return;
    MSG message;
    // GetMessageA gives 0 for WM_QUIT and -1 on error; both end the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void CDeviceNotifier::Register(HWND window)
{
    // Arrivals and removals of the driver's interfaces, with their paths.
    // Without a registration the window still hears the system's broadcast
    // that the device tree changed.
    for (const GUID& guid : Win32::kInterfaceClassGuids) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = guid;
        if (HDEVNOTIFY n = m_api.registerDeviceNotification(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE))
            m_registrations.push_back(n);
    }
}

void CDeviceNotifier::Unregister()
{
    for (HDEVNOTIFY n : m_registrations)
        m_api.unregisterDeviceNotification(n);
    m_registrations.clear();
}

LRESULT CALLBACK CDeviceNotifier::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CDeviceNotifier*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcA(window, message, wParam, lParam);
    return self->OnMessage(window, message, wParam, lParam);
}

LRESULT CDeviceNotifier::OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DEVICECHANGE: {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        // The lParam is null for broadcasts without details. The size must reach past dbcc_name's
        // offset of 28 bytes: a 28-byte header carries no name, while one of 32 leaves room for 4
        // characters.
        if (wParam == DBT_DEVICEREMOVECOMPLETE && header &&
            header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
            header->dbch_size > offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
            const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
            // The name ends with its terminator, within dbcc_size.
            const size_t room = header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
            const std::string path(iface->dbcc_name, strnlen(iface->dbcc_name, room));
            if (m_onInterfaceRemoved && !path.empty())
                m_onInterfaceRemoved(path);
        }
        // Sent for every device change, after the removal callback: a listener that lists
        // interfaces in response finds the lost one already marked as left, so its return gets a
        // new arrival number.
        m_listener.DeviceChange();
        return TRUE;
    }
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMSUSPEND)
            m_listener.PowerEvent(EPowerEvent::Suspend);
        else if (wParam == PBT_APMRESUMEAUTOMATIC)
            m_listener.PowerEvent(EPowerEvent::ResumeAutomatic);
        return TRUE;
    case WM_CLOSE:
        // Runs here because only the thread that created a window may destroy it. DestroyWindow
        // sends WM_DESTROY before returning, and that queues the WM_QUIT that ends Run.
        Unregister();
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void CDeviceNotifier::SetListener(IDriverListener* listener)
{
    m_listener.Set(listener);
}

} // namespace Brom::USB::Driver
