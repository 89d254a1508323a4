#pragma once
// The Linux keep-awake behind AllowSleep (keep_awake.h). The session
// manager (systemd-logind) hands out inhibitor locks over D-Bus:
// Inhibit(what, who, why, "block") on the system bus returns a file
// descriptor, and what it names ("sleep", or "handle-lid-switch": logind's
// own reaction to the lid) stays blocked while that descriptor is open. wxWidgets' own power resource does nothing on GTK, so this talks to
// logind directly through GIO.
//
// The request never blocks the GUI thread: a worker thread of its own waits
// for logind (a slow or stuck system bus costs nothing but the lock) and
// hands the answer back to the GUI thread through the event queue.
//
// Threads: every operation is for the GUI thread; answers are handled there,
// from the event loop.

#include <memory>
#include <string>
#include <thread>

#include <wx/event.h>

/// One inhibitor lock, asked for by Acquire and held from logind's answer
/// until Release or destruction. Neither copyable nor movable.
class CSleepInhibitor : public wxEvtHandler {
public:
    /// What a lock blocks (logind's names).
    static constexpr const char* kSleep = "sleep";
    static constexpr const char* kLidSwitch = "handle-lid-switch";

    /// Bound on the worker's wait for logind's answer.
    static constexpr int kInhibitTimeoutMs = 5000;

    enum EState : int {
        kReleased = 0,   ///< no lock and no request
        kRequesting = 1, ///< a request is with logind and the lock is wanted
        kDropping = 2,   ///< a request is with logind but the lock is no longer wanted
        kHeld = 3,       ///< logind granted the lock; its descriptor is open
    };

    /// `who` and `why` are what logind shows for the lock
    /// (`systemd-inhibit --list`); `what` is what it blocks.
    CSleepInhibitor(std::string who, std::string why, std::string what = kSleep);
    /// Cancels a request under way (waiting for its thread, which ends at
    /// once) and gives back a lock that is held.
    ~CSleepInhibitor() override;
    CSleepInhibitor(const CSleepInhibitor&) = delete;
    CSleepInhibitor& operator=(const CSleepInhibitor&) = delete;

    /// Asks logind for the lock unless it is held or asked for already, and
    /// returns at once. The answer is handled when it comes, from the event
    /// loop: a granted lock is held from then on; a failure or refusal (no
    /// system bus, no logind, refused, no answer in time) is written to the
    /// "lumo.power" trace ("Sleep lock refused: ...", "Lid switch lock
    /// refused: ...") and changes nothing else.
    void Acquire();
    /// Gives the lock back. A request still under way is cancelled; should
    /// logind grant it all the same, the lock is given back as soon as the
    /// answer comes. Does nothing when there is neither.
    void Release();
    /// Gives the lock back and ends a request under way, waiting for its
    /// thread (cancelled, it ends at once): once it returns, no answer of
    /// logind's is queued any more. Acquire may follow.
    void Stop();
    bool IsHeld() const { return m_state == kHeld; }
    EState GetState() const { return m_state; }

private:
    struct SRequest; // shared by the GUI thread and the worker

    void StartRequest();
    /// The worker's answer to `request`, on the GUI thread; an answer to a
    /// request that Stop has already ended is ignored.
    void OnAnswer(const SRequest* request);
    /// Waits for the worker (it has answered or been cancelled) and forgets
    /// the request; returns its descriptor (-1 when none was granted).
    int FinishRequest(std::string* error, bool* cancelled);

    const std::string m_what;
    const char* const m_label; ///< the lock's name in the trace
    std::string m_who;
    std::string m_why;
    EState m_state = kReleased;
    int m_fd = -1; ///< the inhibitor's file descriptor while held
    std::shared_ptr<SRequest> m_request;
    std::thread m_worker;
};

