#pragma once
// Sequence numbers of asynchronous writes: 0, 1, 2, ... 0x7FFFFFFD, then 0
// again. One process-wide counter; any thread.

#include <cstdint>
#include <mutex>

namespace Brom::USB {

class CWriteSequence {
public:
    static constexpr int32_t kLast = 0x7FFFFFFD;

    explicit CWriteSequence(int32_t start = 0) : m_next(start) {}
    CWriteSequence(const CWriteSequence&) = delete;
    CWriteSequence& operator=(const CWriteSequence&) = delete;

    /// Returns the counter and advances it. Any thread.
    int32_t Next();

private:
    std::mutex m_mutex;
    int32_t m_next;
};

/// The process-wide counter's next value.
int32_t NextWriteSequence();

} // namespace Brom::USB
