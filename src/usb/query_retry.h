#pragma once
// The devices whose identity query is to run again: one that another program
// held at the moment it was asked (that program's own query holds it only
// for a moment), or one that stopped answering in the middle (a boot loader
// still starting). Each runs again 500 ms after its last query ended, at
// most 3 more times.
//
// Threads: GUI thread only (a wxTimer).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <wx/timer.h>

namespace Brom::USB {

class CQueryRetry : public wxTimer {
public:
    static constexpr int kDelayMs = 500;
    static constexpr int kMaxRetries = 3;

    /// Called when a query is due: the path, its interface class and which
    /// retry this is (1 to kMaxRetries).
    using Query = std::function<void(const std::string& path, int interfaceClass, int retry)>;

    explicit CQueryRetry(Query query);
    CQueryRetry(const CQueryRetry&) = delete;
    CQueryRetry& operator=(const CQueryRetry&) = delete;

    /// Runs retry `retry` of `path` 500 ms from now (replacing one already
    /// waiting for the path).
    void Schedule(const std::string& path, int interfaceClass, int retry);

    /// Timer expiry: runs every query that is due, then waits for the next.
    void Notify() override;

private:
    struct SEntry {
        std::string path;
        int interfaceClass = 0;
        int retry = 0;
        std::chrono::steady_clock::time_point due;
    };

    void Arm();

    Query m_query;
    std::vector<SEntry> m_entries;
};

} // namespace Brom::USB
