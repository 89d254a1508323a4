#pragma once
// System sleep as the libusb backend hears of it. When a Linux machine goes
// to sleep the kernel ends every outstanding USB transfer (usbfs says the
// device is gone), and after the resume the device is usually back at the
// same address without any removal or arrival: nothing on the bus tells the
// transport what happened. The session manager (systemd-logind) announces
// it instead: its PrepareForSleep(true) signal comes before the sleep,
// PrepareForSleep(false) after the resume. This watch turns them into the
// driver layer's power events (Suspend, ResumeAutomatic) for the driver's
// listener.
//
// So that the Suspend event is out before the transfers end, the watch holds
// a "delay" sleep inhibitor lock while the system is awake: logind waits
// (at most its InhibitDelayMaxSec, 5 s by default) until the lock is given
// back, which the watch does right after the listener has taken the Suspend
// event. After the resume it takes the lock again.
//
// No system bus, no logind, or a refused lock: the watch says so on the
// "lumo.power" trace; without a bus or logind it reports nothing, without
// the lock it still reports both events (the Suspend one possibly late).
//
// Threads: the watch runs on a thread of its own, which also calls the
// listener. Construction and destruction on any one thread.

#include <atomic>
#include <string>
#include <thread>

#include "usb/driver/listener_slot.h"

typedef struct _GMainContext GMainContext;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GAsyncResult GAsyncResult;

namespace Brom::USB::Driver {

class CLogindSleepWatch {
public:
    enum EState : int {
        kConnecting = 0, ///< reaching the system bus
        kWatching = 1,   ///< subscribed to logind's signal
        kStopped = 2,    ///< no bus, the bus went away, or stopping
    };

    /// Starts watching for `listener` on the system bus
    /// (DBUS_SYSTEM_BUS_ADDRESS is honoured). Returns at once. `who` is the
    /// name logind shows for the delay lock. `listener` must outlive this.
    CLogindSleepWatch(CListenerSlot& listener, std::string who);
    /// Stops the thread (a bus or logind that does not answer costs
    /// nothing: what is under way is cancelled) and gives the lock back.
    /// No listener call runs or starts once it has returned.
    ~CLogindSleepWatch();
    CLogindSleepWatch(const CLogindSleepWatch&) = delete;
    CLogindSleepWatch& operator=(const CLogindSleepWatch&) = delete;

    EState State() const { return m_state.load(); }

private:
    void Run();
    /// The watch's thread, from here on.
    void OnPrepareForSleep(bool sleeping);
    void TakeDelayLock();
    void OnDelayLock(GDBusConnection* bus, GAsyncResult* result);
    void DropDelayLock();

    struct SGlue; // GLib's callbacks, into the members above

    CListenerSlot& m_listener;
    const std::string m_who;
    GMainContext* const m_context;
    GCancellable* const m_cancellable;
    std::atomic<bool> m_stop{false};
    std::atomic<EState> m_state{kConnecting};

    // Thread only.
    GDBusConnection* m_bus = nullptr;
    int m_delayFd = -1;         // the delay lock while held
    bool m_asking = false;      // an Inhibit call is under way
    bool m_sleeping = false;    // between PrepareForSleep(true) and (false)

    // Last: started once everything above is set.
    std::thread m_thread;
};

} // namespace Brom::USB::Driver
