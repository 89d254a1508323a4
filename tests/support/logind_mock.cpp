/*
 * Runs a private dbus-daemon and, on request, a dbusmock logind as child processes, and redirects
 * DBUS_SYSTEM_BUS_ADDRESS to that bus. Start fills in the bus address and the two process ids that
 * the other methods work from, so it comes first. Each query or control call opens its own
 * short-lived connection to that address instead of keeping one. Stopping goes through one helper
 * that marks a process id as gone, so StopBus and the destructor can both run on the same object.
 */
#include "support/logind_mock.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gio/gio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace LumoTest {

namespace {

// The Python interpreter that has the dbusmock module (found by CMake;
// empty when there is none).
constexpr const char* kPython = LUMO_DBUSMOCK_PYTHON;

// Ends a child and blocks until it has been reaped, so no zombie stays behind. Setting the id to
// -1 turns a second call into a no-op.
void Stop(pid_t& pid)
{
    // kill gives 0 and negative ids a wider meaning (a process group, or every process), so an id
    // that was never filled in must not get that far.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

// Opens a new connection, not GLib's shared one, so each caller owns the result and must unref it.
// The MESSAGE_BUS_CONNECTION flag makes GDBus register with the daemon and get a unique name.
// Returns null on failure.
GDBusConnection* Connect(const std::string& address)
{
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Asks the bus daemon, not the owner of the name, so it gets an answer while the mock is still
// starting. A failed or timed out call counts as not owned.
bool HasOwner(GDBusConnection* bus, const char* name)
{
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The flag keeps a variable that was unset apart from one that was set but empty; each is put back
// as it was.
void RestoreAddress(bool had, const std::string& old)
{
    if (had)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", old.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace

CNoSystemBus::CNoSystemBus()
{
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        m_hadAddress = true;
        // Copied into a string before setenv below, which may invalidate the pointer getenv
        // returned.
        m_oldAddress = old;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumo-test/system_bus_socket", 1);
}

CNoSystemBus::~CNoSystemBus()
{
    RestoreAddress(m_hadAddress, m_oldAddress);
}

CLogindMock::~CLogindMock()
{
    // A stopped process does not act on SIGTERM until it is continued, so without this the waitpid
    // in Stop would hang on a paused mock.
    Resume();
    Stop(m_mockPid);
    Stop(m_busPid);
    // The address is filled in just before Start changes the environment, so an empty one means
    // there is nothing to restore.
    if (!m_address.empty())
        RestoreAddress(m_hadAddress, m_oldAddress);
}

bool CLogindMock::Start(bool withLogind, std::string& why)
{
    if (withLogind && kPython[0] == '\0') {
        why = "python3-dbusmock is not installed";
        return false;
    }

    // A bus of our own, printing its address on stdout.
    const gchar* busArgv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    GPid busPid = 0;
    gint out = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the child to be waited for by Stop; without it GLib would reap the
    // process itself.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(busArgv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &busPid, nullptr, &out, nullptr, &error)) {
        why = std::string("dbus-daemon: ") + error->message;
        g_error_free(error);
        return false;
    }
    // Stored before the later steps that can fail, so that the destructor still ends the daemon
    // after an early return.
    m_busPid = busPid;
    std::string address;
    char c = 0;
    // Blocks until the daemon has printed its line. Reading stops at the newline, since the daemon
    // keeps running and end of file may not come; if it exits early, the address stays empty.
    while (read(out, &c, 1) == 1 && c != '\n')
        address += c;
    close(out);
    if (address.empty()) {
        why = "dbus-daemon printed no address";
        return false;
    }
    m_address = address;

    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        m_hadAddress = true;
        m_oldAddress = old;
    }
    // Must come before the mock is spawned: the child inherits this environment, and its --system
    // option makes it connect to the address found here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    if (!withLogind)
        return true;

    const gchar* mockArgv[] = {kPython, "-m", "dbusmock", "--system", "--template", "logind", nullptr};
    GPid mockPid = 0;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(mockArgv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &mockPid, &error)) {
        why = std::string("dbusmock: ") + error->message;
        g_error_free(error);
        return false;
    }
    m_mockPid = mockPid;

    // Wait until the mock owns logind's name (bound: a hang guard only).
    GDBusConnection* bus = Connect(m_address);
    if (!bus) {
        why = "cannot connect to the private bus";
        return false;
    }
    bool owned = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(owned = HasOwner(bus, "org.freedesktop.login1")) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_object_unref(bus);
    if (!owned)
        why = "the logind mock did not come up";
    return owned;
}

// Returns an empty list also when the connection or the call fails, for example when a paused mock
// leaves the call unanswered for 5 seconds.
std::vector<SInhibitor> CLogindMock::Inhibitors() const
{
    std::vector<SInhibitor> result;
    GDBusConnection* bus = Connect(m_address);
    if (!bus)
        return result;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        const gchar *what, *who, *why, *mode;
        guint32 uid, pid;
        // The & formats borrow the strings from the reply, so push_back copies them into the
        // SInhibitor while the reply is alive. uid and pid are read to match the signature and
        // then dropped.
        while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
            result.push_back({what, who, why, mode});
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return result;
}

// Polls with a fresh ListInhibitors call each round and compares before looking at the clock, so a
// count that already matches returns at once.
bool CLogindMock::WaitForInhibitorCount(size_t count) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Inhibitors().size() != count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace LumoTest

namespace LumoTest {

// The flag follows signals that were really delivered, so repeated calls do nothing and Resume
// acts only after a successful Pause.
void CLogindMock::Pause()
{
    if (m_mockPid > 0 && !m_paused && kill(m_mockPid, SIGSTOP) == 0)
        m_paused = true;
}

void CLogindMock::Resume()
{
    if (m_mockPid > 0 && m_paused && kill(m_mockPid, SIGCONT) == 0)
        m_paused = false;
}

// The address and the environment variable stay as they are until the destructor, so later
// connections are tried against the dead bus and fail.
void CLogindMock::StopBus()
{
    Resume();
    Stop(m_mockPid);
    Stop(m_busPid);
}

// Replaces the mock's Inhibit method with Python code built here. Locks handed out earlier are not
// touched.
bool CLogindMock::RefuseInhibit(const std::string& name, const std::string& message, const std::string& what) const
{
    GDBusConnection* bus = Connect(m_address);
    if (!bus)
        return false;
    // dbusmock runs the code as the method's body; the exception becomes the
    // D-Bus error of the call. With `what`, the other locks are handed out
    // as the template does: the lock lasts until our end of a pipe closes.
    const std::string refuse = "raise dbus.exceptions.DBusException('" + message + "', name='" + name + "')";
    std::string code = refuse;
    if (!what.empty()) {
        // With `what` set to "handle-lid-switch", a call for that lock raises, while one for
        // "sleep" goes on to the pipe. The caller gets the write end; the mock closes its own copy
        // from an idle callback, after the method has returned, because the read end reports a
        // hang-up only once every copy is closed. Then `dropped` removes the entry. Its default
        // arguments keep i, m and os reachable after the body has ended.
        code = "if args[0] == '" + what + "':\n    " + refuse + "\n" +
               "from gi.repository import GLib\n"
               "import sys\n"
               "m = sys.modules['dbusmock.mockobject']\n"
               "if not hasattr(m, 'inhibitors'):\n    m.inhibitors = []\n"
               "r, w = os.pipe()\n"
               "i = (args[0], args[1], args[2], args[3], 1000, 123456)\n"
               "m.inhibitors.append(i)\n"
               "def dropped(fd, cond, i=i, m=m, os=os):\n"
               "    os.close(fd)\n    m.inhibitors.remove(i)\n    return False\n"
               "GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, r, GLib.IO_HUP, dropped)\n"
               "GLib.idle_add(os.close, w)\n"
               "ret = w\n";
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
        g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "Inhibit", "ssss", "h", code.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

// The mock itself emits the signal on request, so its sender is the owner of logind's name. It has
// to be running: a paused one lets the call time out, which returns false.
bool CLogindMock::EmitPrepareForSleep(bool sleeping) const
{
    GDBusConnection* bus = Connect(m_address);
    if (!bus)
        return false;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    // The signal's arguments travel as an array of variants, here a single boolean matching the
    // "b" signature. g_variant_new below consumes the builder, so it needs no clearing.
    g_variant_builder_add(&args, "v", g_variant_new_boolean(sleeping));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

// Emits from this process's own connection, so the sender is that connection's unique name. The
// null destination makes it a broadcast.
bool CLogindMock::SpoofPrepareForSleep(bool sleeping) const
{
    GDBusConnection* bus = Connect(m_address);
    if (!bus)
        return false;
    const bool sent = g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1",
                                                    "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                    g_variant_new("(b)", sleeping), nullptr);
    // Emitting only queues the message; the flush writes it out before the connection is released.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return sent;
}

} // namespace LumoTest
