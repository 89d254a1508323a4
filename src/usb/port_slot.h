#pragma once
// One device slot of the USB manager: the device's path and record, its
// handle, the one bulk read and the one bulk write, and their buffers.
//
// The slot table changes on the GUI thread only. The completion and listener
// threads read the flags, the handle and the write's tag and sequence, which
// are atomics; they report to `callback` only while holding `guard`, which
// ClosePort also takes when it marks the slot closing, so that no report is
// running once a port is closed and its stream may go away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "usb/device_info.h"
#include "usb/driver/driver.h"

namespace Brom::USB {

class IStreamCallback;

struct SPortSlot {
    static constexpr uint32_t kBufferSize = 49152;

    SPortSlot()
        : readBuffer(std::make_unique<uint8_t[]>(kBufferSize)),
          writeBuffer(std::make_unique<uint8_t[]>(kBufferSize))
    {
    }
    SPortSlot(const SPortSlot&) = delete;
    SPortSlot& operator=(const SPortSlot&) = delete;

    std::string path;                     ///< empty: slot free (GUI thread)
    uint8_t key = 0;                      ///< the slot's own index
    std::atomic<Driver::Handle> handle{Driver::kInvalidHandle};
    std::atomic<bool> open{false};
    std::atomic<bool> opening{false};     ///< first 50 ms after the first read
    std::unique_ptr<CUSBDeviceInfo> info; ///< GUI thread
    IStreamCallback* callback = nullptr;  ///< written and reported to under `guard`
    std::atomic<bool> readPending{false};
    /// A read brought its bytes and its restart is queued for the GUI
    /// thread; whoever starts the next read first clears it. Set only after
    /// readPending has cleared.
    std::atomic<bool> restartDue{false};
    std::atomic<bool> writePending{false};
    std::atomic<bool> closing{false};     ///< from ClosePort until the next OpenPort
    std::atomic<bool> suspended{false};
    /// How far the recovery of a failing bulk IN read went since the last
    /// read that brought data: 0 none, 1 a halt was cleared, 2 the port was
    /// reopened.
    std::atomic<uint8_t> readRecovery{0};
    /// The interrupt pipe's failure was reported for this open.
    std::atomic<bool> interruptReported{false};
    bool usesEvents = false;              ///< GUI thread
    std::unique_ptr<uint8_t[]> readBuffer;
    std::unique_ptr<uint8_t[]> writeBuffer;
    std::atomic<uintptr_t> writeTag{0};
    std::atomic<int32_t> writeSequence{-1};

    /// Signalled (under writeDoneLock) whenever the completion thread clears
    /// writePending, so that the GUI thread can wait for the write before
    /// the next one without polling.
    std::mutex writeDoneLock;
    std::condition_variable writeDone;
    /// Outcome of the last finished write, stored before writePending clears.
    std::atomic<int32_t> writeError{0};
    std::atomic<uint32_t> writeBytes{0};
    /// Counts the opens of this slot; completions carry it in their key, so a
    /// late completion of an earlier open is recognised and dropped.
    std::atomic<uint32_t> generation{0};
    std::mutex guard;

    /// Waits until no write is pending or `deadline` passes; returns whether
    /// the write is over. GUI thread.
    bool WaitWriteDone(std::chrono::steady_clock::time_point deadline)
    {
        if (!writePending.load())
            return true;
        std::unique_lock lock(writeDoneLock);
        return writeDone.wait_until(lock, deadline, [this] { return !writePending.load(); });
    }

    /// Clears writePending and wakes a waiting WaitWriteDone. Completion
    /// thread.
    void FinishWrite()
    {
        {
            std::lock_guard lock(writeDoneLock);
            writePending.store(false);
        }
        writeDone.notify_all();
    }
};

} // namespace Brom::USB
