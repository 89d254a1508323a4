#pragma once
// A private D-Bus bus with python3-dbusmock's logind template on it, standing
// in for the system bus: DBUS_SYSTEM_BUS_ADDRESS points at it while the
// object lives. Tests ask the mock which sleep inhibitors it hands out.
#include <string>
#include <sys/types.h>
#include <vector>

namespace LumoTest {

/// One inhibitor lock as logind lists it.
struct SInhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
};

/// Points DBUS_SYSTEM_BUS_ADDRESS at a socket that does not exist while
/// the object lives: no system bus at all.
class CNoSystemBus {
public:
    CNoSystemBus();
    ~CNoSystemBus();
    CNoSystemBus(const CNoSystemBus&) = delete;
    CNoSystemBus& operator=(const CNoSystemBus&) = delete;

private:
    bool m_hadAddress = false;
    std::string m_oldAddress;
};

class CLogindMock {
public:
    CLogindMock() = default;
    /// Stops the mock and the bus, restores DBUS_SYSTEM_BUS_ADDRESS.
    ~CLogindMock();
    CLogindMock(const CLogindMock&) = delete;
    CLogindMock& operator=(const CLogindMock&) = delete;

    /// Starts the bus and, with `withLogind`, the logind mock on it, then
    /// points DBUS_SYSTEM_BUS_ADDRESS at the bus. On failure returns false
    /// and says why in `why` (missing dbus-daemon or python3-dbusmock).
    bool Start(bool withLogind, std::string& why);

    /// The inhibitors logind currently holds (ListInhibitors).
    std::vector<SInhibitor> Inhibitors() const;

    /// Waits until logind holds exactly `count` inhibitors (locks are
    /// dropped asynchronously once their descriptor closes). Returns whether
    /// it got there within a few seconds.
    bool WaitForInhibitorCount(size_t count) const;

    /// Freezes logind (SIGSTOP): calls to it wait on the bus, unanswered,
    /// until Resume. The destructor resumes it before stopping it.
    void Pause();
    void Resume();

    /// Ends logind and the bus now: their clients see the bus close.
    void StopBus();

    /// Makes every later Inhibit call fail with the D-Bus error `name` and
    /// `message`, as logind does when it refuses a lock; with `what`, only
    /// the calls for that kind of lock ("handle-lid-switch"), the others are
    /// still granted. Returns whether the mock took the change.
    bool RefuseInhibit(const std::string& name, const std::string& message, const std::string& what = {}) const;

    /// logind's PrepareForSleep(`sleeping`) signal, sent by the mock (the
    /// owner of logind's name). Returns whether it was sent.
    bool EmitPrepareForSleep(bool sleeping) const;
    /// The same signal on logind's path and interface, sent by another
    /// client of the bus (not logind). Returns whether it was sent.
    bool SpoofPrepareForSleep(bool sleeping) const;

private:
    std::string m_address;
    pid_t m_busPid = -1;
    pid_t m_mockPid = -1;
    bool m_paused = false;
    bool m_hadAddress = false;
    std::string m_oldAddress;
};

} // namespace LumoTest
