/*
 * Keeps at most one waiting entry per path and serves them all with a single one-shot timer set
 * for the earliest due time. Schedule adds an entry, and Notify takes out the due ones and runs
 * their queries; both end in Arm, which sets the timer again from what the list then holds.
 */
#include "usb/query_retry.h"

#include <algorithm>

namespace Brom::USB {

CQueryRetry::CQueryRetry(Query query) : m_query(std::move(query)) {}

void CQueryRetry::Schedule(const std::string& path, int interfaceClass, int retry)
{
    std::erase_if(m_entries, [&](const SEntry& e) { return e.path == path; });
    m_entries.push_back(
        {path, interfaceClass, retry, std::chrono::steady_clock::now() + std::chrono::milliseconds(kDelayMs)});
    Arm();
}

void CQueryRetry::Notify()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<SEntry> due;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->due <= now) {
            due.push_back(std::move(*it));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    // A query may schedule its next retry: the entries are out of the list.
    for (const SEntry& entry : due)
        m_query(entry.path, entry.interfaceClass, entry.retry);
    Arm();
}

void CQueryRetry::Arm()
{
    if (IsRunning())
        Stop();
    if (m_entries.empty())
        return;
    const auto next = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const SEntry& a, const SEntry& b) { return a.due < b.due; })
                          ->due;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left gives 0, and an overdue entry gives a negative
    // wait. Both become 1, because wxTimer takes -1 as "use the previous interval".
    StartOnce(static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1)));
}

} // namespace Brom::USB
