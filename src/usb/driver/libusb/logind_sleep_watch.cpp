#include "usb/driver/libusb/logind_sleep_watch.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <utility>

#include <wx/log.h>

namespace Brom::USB::Driver {

namespace {

constexpr const char* kTrace = "lumo.power";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
/// Bound on logind's answer to Inhibit.
constexpr int kInhibitTimeoutMs = 5000;

std::string Text(const GError* error)
{
    return error ? error->message : "unknown error";
}

} // namespace

struct CLogindSleepWatch::SGlue {
    static void Signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self)
    {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            return; // not logind's signature: nothing to act on
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        static_cast<CLogindSleepWatch*>(self)->OnPrepareForSleep(sleeping != FALSE);
    }

    static void InhibitDone(GObject* source, GAsyncResult* result, gpointer self)
    {
        static_cast<CLogindSleepWatch*>(self)->OnDelayLock(G_DBUS_CONNECTION(source), result);
    }

    static void Closed(GDBusConnection*, gboolean, GError* error, gpointer self)
    {
        auto* watch = static_cast<CLogindSleepWatch*>(self);
        wxLogTrace(kTrace, "System bus closed (%s): sleep is no longer heard of",
                   error ? error->message : "by this side");
        watch->DropDelayLock();
        watch->m_state.store(kStopped);
    }
};

CLogindSleepWatch::CLogindSleepWatch(CListenerSlot& listener, std::string who)
    : m_listener(listener), m_who(std::move(who)), m_context(g_main_context_new()),
      m_cancellable(g_cancellable_new()), m_thread([this] { Run(); })
{
}

CLogindSleepWatch::~CLogindSleepWatch()
{
    m_stop.store(true);
    g_cancellable_cancel(m_cancellable);
    // Ends a wait in the loop, or makes the next one return at once.
    g_main_context_wakeup(m_context);
    m_thread.join();
    g_object_unref(m_cancellable);
    g_main_context_unref(m_context);
}

void CLogindSleepWatch::Run()
{
    // Everything of the connection (its signals, the answers to calls) is
    // dispatched from this thread's own context.
    g_main_context_push_thread_default(m_context);

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, m_cancellable, &error);
    // A private connection: unlike the shared one from g_bus_get it does
    // not end the process when the bus goes away.
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, m_cancellable, &error)
                : nullptr;
    g_free(address);
    if (!bus) {
        if (!m_stop.load())
            wxLogTrace(kTrace, "No system bus (%s): sleep is not heard of", Text(error).c_str());
        g_clear_error(&error);
        m_state.store(kStopped);
        g_main_context_pop_thread_default(m_context);
        return;
    }
    m_bus = bus;

    // Only logind's own signal: the bus delivers it from the name's owner
    // alone, not from any client that sends one on the same path.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kLogind, kLogindManager, "PrepareForSleep", kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &SGlue::Signal, this, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(&SGlue::Closed), this);
    m_state.store(kWatching);
    wxLogTrace(kTrace, "Listening for logind's sleep and resume");
    TakeDelayLock();

    while (!m_stop.load())
        g_main_context_iteration(m_context, TRUE);

    // Stopping: the cancelled call answers at once; wait for it so that
    // nothing of this object is left with GLib.
    while (m_asking)
        g_main_context_iteration(m_context, TRUE);
    DropDelayLock();
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_signal_handlers_disconnect_by_data(bus, this);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    m_bus = nullptr;
    m_state.store(kStopped);
    g_main_context_pop_thread_default(m_context);
}

void CLogindSleepWatch::OnPrepareForSleep(bool sleeping)
{
    m_sleeping = sleeping;
    if (sleeping) {
        wxLogTrace(kTrace, "logind: the system is going to sleep");
        m_listener.PowerEvent(EPowerEvent::Suspend);
        // The event is with the listener: the system may sleep now.
        DropDelayLock();
    } else {
        wxLogTrace(kTrace, "logind: the system has resumed");
        m_listener.PowerEvent(EPowerEvent::ResumeAutomatic);
        TakeDelayLock();
    }
}

void CLogindSleepWatch::TakeDelayLock()
{
    if (m_delayFd >= 0 || m_asking || m_stop.load() || m_state.load() != kWatching)
        return;
    m_asking = true;
    g_dbus_connection_call_with_unix_fd_list(
        m_bus, kLogind, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", m_who.c_str(), "Pausing the instrument's USB transfers before sleep",
                      "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kInhibitTimeoutMs, nullptr, m_cancellable,
        &SGlue::InhibitDone, this);
}

void CLogindSleepWatch::OnDelayLock(GDBusConnection* bus, GAsyncResult* result)
{
    m_asking = false;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, result, &error);
    int fd = -1;
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
            fd = g_unix_fd_list_get(fds, index, &error); // a duplicate that we own
        else
            wxLogTrace(kTrace, "Sleep delay lock: the reply carries no file descriptor");
        g_variant_unref(reply);
    }
    if (fds)
        g_object_unref(fds);
    if (fd < 0) {
        if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            wxLogTrace(kTrace, "Sleep delay lock refused: %s", error->message);
        g_clear_error(&error);
        return;
    }
    if (m_sleeping || m_stop.load()) {
        // Granted after the system began to go to sleep, or while stopping.
        close(fd);
        return;
    }
    m_delayFd = fd;
    wxLogTrace(kTrace, "Sleep delayed until USB transfers are paused (fd %d)", fd);
}

void CLogindSleepWatch::DropDelayLock()
{
    if (m_delayFd < 0)
        return;
    close(m_delayFd);
    m_delayFd = -1;
}

} // namespace Brom::USB::Driver
