#include "app/keep_awake/keep_awake.h"
#include "app/keep_awake/sleep_inhibitor.h"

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
    GError* error = nullptr;
    ~CError()
    {
        if (error)
            g_error_free(error);
    }
    const char* Text() const { return error ? error->message : "unknown error"; }
};

// What one Inhibit call ended with.
struct SInhibitResult {
    int fd = -1;            // the lock's descriptor, -1 when not granted
    std::string error;      // why not, for the trace
    bool cancelled = false; // the call was cancelled before it ended
};

// Asks logind for an inhibitor lock of kind `what` on a private connection to the system
// bus (DBUS_SYSTEM_BUS_ADDRESS is honoured). A private connection, unlike the
// shared one from g_bus_get, does not end the process when the bus goes away.
// The lock lives as long as the returned descriptor, not the connection.
// Blocks until logind answers, kInhibitTimeoutMs passes or `cancellable` is
// cancelled: for the worker thread only.
SInhibitResult Inhibit(const std::string& what, const std::string& who, const std::string& why,
                       GCancellable* cancellable)
{
    SInhibitResult result;
    CError error;
    auto fail = [&](const std::string& step) {
        result.error = step + error.Text();
        result.cancelled = g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        return result;
    };
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error.error);
    if (!address)
        return fail("No system bus: ");
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error.error);
    g_free(address);
    if (!bus)
        return fail("Connecting to the system bus: ");

    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, CSleepInhibitor::kInhibitTimeoutMs,
        nullptr, &fds, cancellable, &error.error);
    if (!reply) {
        fail("Inhibit: ");
    } else {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
            result.error = "Inhibit: the reply carries no file descriptor";
        } else {
            // g_unix_fd_list_get returns a duplicate that we own.
            result.fd = g_unix_fd_list_get(fds, index, &error.error);
            if (result.fd < 0)
                fail("Inhibit: ");
        }
        g_variant_unref(reply);
    }
    if (fds)
        g_object_unref(fds);
    // Closed without waiting: the lock lives as long as its descriptor, not
    // the connection, and a slow close (several locks asked at once) must
    // not hold the answer back.
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    return result;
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

constexpr const char* kWhy = "Updating the instrument's operating system";

CSleepInhibitor& ProgramInhibitor()
{
    static CSleepInhibitor inhibitor(ProgramName(), kWhy);
    return inhibitor;
}

// logind goes to sleep when the lid closes even while a sleep lock is held
// (LidSwitchIgnoreInhibited, its default): only a lock on the lid switch's
// handling keeps a closing lid from ending the update.
CSleepInhibitor& LidInhibitor()
{
    static CSleepInhibitor inhibitor(ProgramName(), kWhy, CSleepInhibitor::kLidSwitch);
    return inhibitor;
}

} // namespace

// The request under way: the worker fills in the result, the GUI thread
// takes it once the worker has said so.
struct CSleepInhibitor::SRequest {
    SRequest() : cancellable(g_cancellable_new()) {}
    ~SRequest()
    {
        if (result.fd >= 0)
            close(result.fd); // granted, but nobody took it
        g_object_unref(cancellable);
    }
    SRequest(const SRequest&) = delete;
    SRequest& operator=(const SRequest&) = delete;

    GCancellable* cancellable;
    SInhibitResult result; // written by the worker before it queues the answer
};

CSleepInhibitor::CSleepInhibitor(std::string who, std::string why, std::string what)
    : m_what(std::move(what)), m_label(m_what == kSleep ? "Sleep" : "Lid switch"), m_who(std::move(who)),
      m_why(std::move(why))
{
}

CSleepInhibitor::~CSleepInhibitor()
{
    Stop();
    // An answer still queued dies with this event handler.
}

void CSleepInhibitor::Stop()
{
    if (m_request) {
        g_cancellable_cancel(m_request->cancellable);
        const int fd = FinishRequest(nullptr, nullptr);
        if (fd >= 0)
            close(fd);
        wxLogTrace(kTrace, "%s lock request ended", m_label);
    }
    if (m_fd >= 0) {
        close(m_fd);
        wxLogTrace(kTrace, "%s lock given back (fd %d closed)", m_label, m_fd);
        m_fd = -1;
    }
    m_state = kReleased;
}

void CSleepInhibitor::Acquire()
{
    switch (m_state) {
    case kReleased:
        StartRequest();
        return;
    case kDropping:
        // The answer of the request under way is wanted again. Release has
        // cancelled it, though; a cancelled answer makes OnAnswer ask anew.
        m_state = kRequesting;
        return;
    case kRequesting:
    case kHeld:
        return;
    }
}

void CSleepInhibitor::Release()
{
    switch (m_state) {
    case kReleased:
    case kDropping:
        return;
    case kRequesting:
        g_cancellable_cancel(m_request->cancellable);
        m_state = kDropping;
        wxLogTrace(kTrace, "%s lock no longer wanted; its request is cancelled", m_label);
        return;
    case kHeld:
        close(m_fd);
        wxLogTrace(kTrace, "%s lock given back (fd %d closed)", m_label, m_fd);
        m_fd = -1;
        m_state = kReleased;
        return;
    }
}

void CSleepInhibitor::StartRequest()
{
    m_request = std::make_shared<SRequest>();
    m_state = kRequesting;
    wxLogTrace(kTrace, "Asking logind for a %s lock", m_what.c_str());
    // The worker keeps its own reference: the request outlives this object's
    // interest in it until the worker is joined.
    m_worker = std::thread([this, request = m_request, what = m_what, who = m_who, why = m_why] {
        request->result = Inhibit(what, who, why, request->cancellable);
        // Joined before this object goes, so `this` is still there.
        // The answer holds its request, so that no later request can be
        // taken for it.
        CallAfter([this, request] { OnAnswer(request.get()); });
    });
}

int CSleepInhibitor::FinishRequest(std::string* error, bool* cancelled)
{
    if (m_worker.joinable())
        m_worker.join();
    std::shared_ptr<SRequest> request = std::move(m_request);
    if (!request)
        return -1;
    if (error)
        *error = request->result.error;
    if (cancelled)
        *cancelled = request->result.cancelled;
    const int fd = request->result.fd;
    request->result.fd = -1;
    return fd;
}

void CSleepInhibitor::OnAnswer(const SRequest* request)
{
    if (!m_request || m_request.get() != request)
        return; // ended by Stop before its answer was handled
    std::string error;
    bool cancelled = false;
    const int fd = FinishRequest(&error, &cancelled);
    switch (m_state) {
    case kRequesting:
        if (fd >= 0) {
            m_fd = fd;
            m_state = kHeld;
            wxLogTrace(kTrace, "%s lock held (fd %d)", m_label, m_fd);
        } else if (cancelled) {
            // Released and acquired again while it was under way.
            StartRequest();
        } else {
            m_state = kReleased;
            wxLogTrace(kTrace, "%s lock refused: %s", m_label, error.c_str());
        }
        return;
    case kDropping:
        if (fd >= 0) {
            close(fd);
            wxLogTrace(kTrace, "%s lock granted after it was given up; released at once (fd %d closed)", m_label, fd);
        }
        m_state = kReleased;
        return;
    case kReleased:
    case kHeld:
        if (fd >= 0)
            close(fd);
        return;
    }
}

void AllowSleep(bool allow)
{
    if (allow) {
        ProgramInhibitor().Release();
        LidInhibitor().Release();
    } else {
        ProgramInhibitor().Acquire();
        LidInhibitor().Acquire();
    }
}

void EndKeepAwake()
{
    ProgramInhibitor().Stop();
    LidInhibitor().Stop();
}

bool IsSleepInhibited()
{
    return ProgramInhibitor().IsHeld();
}
