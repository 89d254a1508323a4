#pragma once
// The Windows backend's ear for the system: a hidden top-level window on a
// thread of its own that receives WM_DEVICECHANGE (the driver's four
// interface classes registered with RegisterDeviceNotification, and the
// broadcasts) and WM_POWERBROADCAST, and passes them on to the driver
// layer's listener. A top-level window, never shown: message-only windows
// receive no broadcasts, and power messages are broadcast.
//
// Threads: the listener and `onInterfaceRemoved` are called on the
// notifier's own thread; everything else is for the thread that owns the
// notifier.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/driver/driver.h"
#include "usb/driver/listener_slot.h"
#include "usb/driver/win32/win32_api.h"

namespace Brom::USB::Driver {

class CDeviceNotifier {
public:
    /// `onInterfaceRemoved` hears the path of every device interface whose
    /// removal the system reports, before the listener hears of the change.
    CDeviceNotifier(const SWin32Api& api, std::function<void(const std::string&)> onInterfaceRemoved);
    /// Stop().
    ~CDeviceNotifier();
    CDeviceNotifier(const CDeviceNotifier&) = delete;
    CDeviceNotifier& operator=(const CDeviceNotifier&) = delete;

    /// Starts the thread and its window. Returns 0 or errno.
    int32_t Start();
    /// Unregisters the notifications, destroys the window and ends the thread.
    void Stop();

    /// Sets (or clears) the receiver; returns only when no call to the
    /// previous one is running.
    void SetListener(IDriverListener* listener);

    /// The hidden window (null before Start).
    HWND Window() const { return m_window; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Run();
    void Register(HWND window);
    void Unregister();

    const SWin32Api& m_api;
    const std::function<void(const std::string&)> m_onInterfaceRemoved;
    std::thread m_thread;
    HWND m_window = nullptr;
    std::vector<HDEVNOTIFY> m_registrations;

    std::mutex m_startMutex;
    std::condition_variable m_started;
    bool m_ready = false;
    int32_t m_startError = 0;

    CListenerSlot m_listener;
};

} // namespace Brom::USB::Driver
