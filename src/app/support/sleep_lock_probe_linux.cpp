#include "app/support/sleep_lock_probe.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace {

constexpr int kCallTimeoutMs = 5000;

// Owns a GError and frees it.
struct CError {
    GError* error = nullptr;
    ~CError()
    {
        if (error)
            g_error_free(error);
    }
    std::string Text() const { return error ? error->message : "unknown error"; }
};

// Asks logind for one "block" inhibitor of `what` and closes its descriptor
// at once, which gives the lock back.
SLockAnswer TakeAndRelease(GDBusConnection* bus, const char* what)
{
    SLockAnswer answer;
    CError error;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what, "lumo-update --doctor", "Checking that the lock would be granted", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error.error);
    if (!reply) {
        answer.error = error.Text();
        return answer;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
        const int fd = g_unix_fd_list_get(fds, index, &error.error);
        if (fd >= 0) {
            close(fd);
            answer.granted = true;
        } else {
            answer.error = error.Text();
        }
    } else {
        answer.error = "the reply carries no file descriptor";
    }
    // Every descriptor of the reply is closed with the list.
    if (fds)
        g_object_unref(fds);
    g_variant_unref(reply);
    return answer;
}

} // namespace

SSleepLockProbe ProbeSleepLocks()
{
    SSleepLockProbe probe;
    probe.service = "logind on the system bus";
    CError error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (!address) {
        probe.error = "no system bus: " + error.Text();
        return probe;
    }
    // A private connection: the shared one would end the process when the
    // bus goes away.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    g_free(address);
    if (!bus) {
        probe.error = "cannot connect to the system bus: " + error.Text();
        return probe;
    }
    // Reachable: logind's name has an owner (or can be started).
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error.error);
    if (!owner) {
        probe.error = "logind is not on the system bus: " + error.Text();
    } else {
        g_variant_unref(owner);
        probe.reachable = true;
        probe.sleep = TakeAndRelease(bus, "sleep");
        probe.lidSwitch = TakeAndRelease(bus, "handle-lid-switch");
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return probe;
}
