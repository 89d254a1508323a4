#pragma once
// Would the locks that keep the computer awake during an update be granted?
// logind's CanSuspend-like calls do not say that, so the probe asks for each
// lock the way an update does (a "block" inhibitor) and gives it back at
// once: a granted lock is the only honest answer. One source per platform:
// logind over D-Bus on Linux, the execution state on Windows.
//
// Threads: any; blocks for at most a few seconds per question.

#include <string>

/// One lock's answer.
struct SLockAnswer {
    bool granted = false;
    /// Why not (the system's error); empty when granted.
    std::string error;
};

struct SSleepLockProbe {
    /// The service that grants the locks could be reached at all.
    bool reachable = false;
    /// Why it could not be reached; empty otherwise.
    std::string error;
    /// What the service is ("logind on the system bus").
    std::string service;
    /// The lock against sleep (what every update takes).
    SLockAnswer sleep;
    /// The lock against the lid switch's action (a laptop that suspends when
    /// its lid closes); `applies` false where the platform has no such lock.
    SLockAnswer lidSwitch;
    bool lidSwitchApplies = true;
};

/// Asks for each lock and releases it at once.
SSleepLockProbe ProbeSleepLocks();
