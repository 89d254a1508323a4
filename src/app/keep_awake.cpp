/*
 * Blocks system sleep by holding a file descriptor that logind hands out: the block lasts while
 * the descriptor is open and ends when it is closed. AllowSleep drives one program-wide
 * CSleepInhibitor, whose Acquire gets the descriptor from InhibitSleep and whose Release closes
 * it. A negative m_fd means no lock is held; Acquire then asks again, while Release does nothing.
 * Failures go to the trace and leave the lock unheld.
 */
#include "app/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <utility>

#include <wx/app.h>
#include <wx/log.h>

namespace {

constexpr const char* kTrace = "lumo.power";

// Owns a GError and frees it.
struct CError {
    // Must be null when passed to a GLib call, and stays null on success; Text() then has its
    // fallback.
    GError* error = nullptr;
    ~CError()
    {
        if (error)
            g_error_free(error);
    }
    const char* Text() const { return error ? error->message : "unknown error"; }
};

// Asks logind for a sleep inhibitor on a private connection to the system
// bus (DBUS_SYSTEM_BUS_ADDRESS is honoured). A private connection, unlike the
// shared one from g_bus_get, does not end the process when the bus goes away.
// The lock lives as long as the returned descriptor, not the connection.
// Returns the descriptor or -1.
int InhibitSleep(const std::string& who, const std::string& why)
{
    CError error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (!address) {
        wxLogTrace(kTrace, "No system bus: %s", error.Text());
        return -1;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    g_free(address);
    if (!bus) {
        wxLogTrace(kTrace, "Connecting to the system bus: %s", error.Text());
        return -1;
    }

    int fd = -1;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, CSleepInhibitor::kInhibitTimeoutMs,
        nullptr, &fds, nullptr, &error.error);
    if (!reply) {
        wxLogTrace(kTrace, "Inhibit: %s", error.Text());
    } else {
        // The "h" in the reply is an index into `fds`, not a descriptor: with one descriptor in
        // the list, only index 0 passes the check below.
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
            wxLogTrace(kTrace, "Inhibit: the reply carries no file descriptor");
        } else {
            // g_unix_fd_list_get returns a duplicate that we own.
            fd = g_unix_fd_list_get(fds, index, &error.error);
            if (fd < 0)
                wxLogTrace(kTrace, "Inhibit: %s", error.Text());
        }
        g_variant_unref(reply);
    }
    // Dropping the list closes its own descriptors; the duplicate in `fd` stays open and carries
    // the lock.
    if (fds)
        g_object_unref(fds);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return fd;
}

std::string ProgramName()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        const wxString name = app->GetAppDisplayName();
        if (!name.empty())
            return std::string(name.utf8_str());
    }
    return "lumo-update";
}

CSleepInhibitor& ProgramInhibitor()
{
    // Built on first use, so the program's name is read once, at that moment. Its destructor gives
    // back a lock still held at exit.
    static CSleepInhibitor inhibitor(ProgramName(), "Updating the instrument's operating system");
    return inhibitor;
}

} // namespace

CSleepInhibitor::CSleepInhibitor(std::string who, std::string why)
    : m_who(std::move(who)), m_why(std::move(why))
{
}

CSleepInhibitor::~CSleepInhibitor()
{
    Release();
}

bool CSleepInhibitor::Acquire()
{
    // Asking while a lock is held would overwrite m_fd, and the lost descriptor would block sleep
    // until the process ends.
    if (m_fd < 0)
        m_fd = InhibitSleep(m_who, m_why);
    if (m_fd >= 0)
        wxLogTrace(kTrace, "Sleep blocked (fd %d)", m_fd);
    return m_fd >= 0;
}

void CSleepInhibitor::Release()
{
    if (m_fd < 0)
        return;
    close(m_fd);
    wxLogTrace(kTrace, "Sleep allowed again (fd %d closed)", m_fd);
    // Keeps a second Release, or the destructor, from closing a number the system may have given
    // to another file since.
    m_fd = -1;
}

void AllowSleep(bool allow)
{
    // Acquire's result is dropped here; a refusal shows only in the trace and through
    // IsSleepInhibited.
    if (allow)
        ProgramInhibitor().Release();
    else
        ProgramInhibitor().Acquire();
}

bool IsSleepInhibited()
{
    return ProgramInhibitor().IsHeld();
}
