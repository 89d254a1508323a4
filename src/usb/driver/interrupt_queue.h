#pragma once
// The interrupt packets of one handle, waiting for the transport's listener
// thread: what every driver backend keeps between a packet's arrival (on the
// backend's own thread) and ReadInterruptPacket. Owns the registration of the
// listener's event: a queued packet, or a stop the reader must hear of, sets
// it.
//
// Threads: every operation is safe from any thread; each takes the queue's
// own lock, briefly, and calls nothing but CDriverEvent::Set under it, so a
// backend may call in while holding its own lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "usb/driver/driver_event.h"

namespace Brom::USB::Driver {

class CInterruptQueue {
public:
    static constexpr size_t kUnbounded = 0;

    /// `capacity` packets are kept for a reader that does not drain them;
    /// beyond that the oldest go first. kUnbounded keeps them all.
    explicit CInterruptQueue(size_t capacity = kUnbounded) : m_capacity(capacity) {}
    CInterruptQueue(const CInterruptQueue&) = delete;
    CInterruptQueue& operator=(const CInterruptQueue&) = delete;

    /// Queues one packet and sets the registered event.
    void Push(std::span<const uint8_t> packet);

    /// The interrupt pipe stopped with `error`: once the packets queued before
    /// have been read, Read fails with it (and goes on failing). `signal`:
    /// set the registered event so that the reader hears of it (a device
    /// that left is reported through its removal instead).
    void Stop(int32_t error, bool signal);

    /// Sets the registered event without queuing anything: the reader
    /// should look (its handle may have gone).
    void Signal();

    /// Registers `event` (replacing any other); sets it at once when packets
    /// are already waiting. Returns 0, or EINVAL for a null event.
    int32_t Register(CDriverEvent* event);

    /// Unregisters `event`. Returns 0, or EINVAL when it is not the one
    /// registered. After it returns the queue never touches `event` again.
    int32_t Unregister(CDriverEvent* event);

    /// Drops the registration, whichever event it is (the handle is closing).
    void Detach();

    /// Takes the oldest packet, cut to `size` bytes, into `buffer`. Returns
    /// its length; 0 (error 0) when nothing is queued; -1 with `error` set
    /// when nothing is queued and the pipe has stopped.
    int32_t Read(uint8_t* buffer, uint32_t size, int32_t& error);

    size_t Size() const;
    bool Registered() const;
    /// The error the pipe stopped with; 0 while it runs.
    int32_t StopError() const;

private:
    const size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_packets;
    int32_t m_stopError = 0;
    CDriverEvent* m_event = nullptr;
};

} // namespace Brom::USB::Driver
