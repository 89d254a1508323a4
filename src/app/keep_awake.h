#pragma once
// Keep-awake: stops the computer from going to sleep while an update runs.
//
// On Linux the session manager (systemd-logind) hands out sleep inhibitor
// locks over D-Bus: Inhibit("sleep", who, why, "block") on the system bus
// returns a file descriptor, and sleep stays blocked while that descriptor is
// open. wxWidgets' own power resource does nothing on GTK, so this talks to
// logind directly through GIO.
//
// Threads: GUI thread only. The D-Bus call blocks for at most a few seconds
// (kInhibitTimeoutMs); without a system bus it fails at once.

#include <string>

/// One sleep inhibitor lock, held from Acquire until Release or destruction.
/// Neither copyable nor movable.
class CSleepInhibitor {
public:
    /// Bound on the wait for logind's answer.
    static constexpr int kInhibitTimeoutMs = 5000;

    /// `who` and `why` are what logind shows for the lock
    /// (`systemd-inhibit --list`).
    CSleepInhibitor(std::string who, std::string why);
    ~CSleepInhibitor();
    CSleepInhibitor(const CSleepInhibitor&) = delete;
    CSleepInhibitor& operator=(const CSleepInhibitor&) = delete;

    /// Takes the lock unless it is held already. Returns whether it is held
    /// afterwards. A failure (no system bus, no logind, refused) is written
    /// to the "lumo.power" trace and changes nothing else.
    bool Acquire();
    /// Gives the lock back; does nothing when none is held.
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

private:
    std::string m_who;
    std::string m_why;
    int m_fd = -1; ///< the inhibitor's file descriptor, -1 when not held
};

/// The program's keep-awake switch. `allow` false: keep the computer awake
/// (take the program's sleep inhibitor lock, or try again if an earlier
/// attempt failed); `allow` true: let it sleep again (release the lock).
/// The display is not kept on. Never fails visibly.
void AllowSleep(bool allow);

/// Whether AllowSleep(false) currently holds a lock.
bool IsSleepInhibited();
