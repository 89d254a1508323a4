#pragma once
// One device slot of the USB manager: the device's path and record, its
// port's state, the one bulk read and the one bulk write, and their buffers.
//
// Threads. Everything outside `SHandOff` belongs to the GUI thread: the
// slot's state, its owner, its handle, what is pending, every decision. The
// completion and listener threads touch only the hand-off: under its lock
// they check that a completion or an interrupt packet belongs to the open
// generation, leave it there, and queue one event for the GUI thread, which
// takes it out and acts. A GUI-thread wait (a write waiting for the one
// before it, a cancellation) waits on the hand-off's condition and takes the
// completion out itself.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb/clock.h"
#include "usb/device_info.h"
#include "usb/driver/driver.h"

namespace Brom::USB {

class IStreamCallback;

/// A slot's port, one state at a time.
enum class ESlotState : uint8_t {
    Free = 0,      ///< no device
    Assigned = 1,  ///< a device, its port closed, no stream owns it
    Open = 2,      ///< the port is open for its owner; its read cycle runs
    Suspended = 3, ///< open while the system sleeps: reads are neither reported nor restarted
    ReopenDue = 4, ///< a read failed: the port is opened again after the next scan, if its path is still listed
    Failed = 5,    ///< the port was closed after failing; its owner still hears of the device's removal
};

struct SPortSlot {
    static constexpr uint32_t kBufferSize = 49152;
    static constexpr uint32_t kPacketSize = 16;

    SPortSlot()
        : readBuffer(std::make_unique<uint8_t[]>(kBufferSize)),
          writeBuffer(std::make_unique<uint8_t[]>(kBufferSize))
    {
    }
    SPortSlot(const SPortSlot&) = delete;
    SPortSlot& operator=(const SPortSlot&) = delete;

    /// Back to a new slot: free, no handle, nothing pending. The buffers
    /// stay. Moves the hand-off to a new generation, so whatever the threads
    /// still bring for the previous one is dropped. GUI thread.
    void Reset()
    {
        state = ESlotState::Free;
        path.clear();
        info.reset();
        owner = nullptr;
        handle = Driver::kInvalidHandle;
        usesEvents = false;
        openedAt = {};
        readPending = false;
        writePending = false;
        writeStuck = false;
        readRecovery = 0;
        writeRecovery = 0;
        interruptReported = false;
        writeTag = 0;
        writeSequence = -1;
        writeLength = 0;
        writeError = 0;
        writeBytes = 0;
        handOff.NewGeneration(Driver::kInvalidHandle);
    }

    /// The port is open (open, suspended, or waiting to reopen) with a
    /// handle. GUI thread.
    bool HasPort() const
    {
        return handle != Driver::kInvalidHandle &&
               (state == ESlotState::Open || state == ESlotState::Suspended || state == ESlotState::ReopenDue);
    }

    // --- GUI thread ---
    ESlotState state = ESlotState::Free;
    std::string path;                     ///< empty: slot free
    std::unique_ptr<CUSBDeviceInfo> info;
    IStreamCallback* owner = nullptr;     ///< the stream that opened the port
    Driver::Handle handle = Driver::kInvalidHandle;
    bool usesEvents = false;
    IClock::TimePoint openedAt{};         ///< a read that fails soon after this counts as a success
    bool readPending = false;
    bool writePending = false;
    /// A write outlasted a wait for it: later writes fail at once until it
    /// ends, instead of each blocking the GUI thread.
    bool writeStuck = false;
    /// How far the recovery of a failing bulk IN read went since the last
    /// read that brought data: 0 none, 1 a halt was cleared, 2 the port was
    /// reopened.
    uint8_t readRecovery = 0;
    /// 1 once the write's OUT halt has been cleared and the frame sent again.
    uint8_t writeRecovery = 0;
    bool interruptReported = false;       ///< the interrupt pipe's failure was told for this open
    uintptr_t writeTag = 0;
    int32_t writeSequence = -1;
    uint32_t writeLength = 0;             ///< bytes of the frame in writeBuffer
    int32_t writeError = 0;               ///< outcome of the last finished write
    uint32_t writeBytes = 0;
    std::unique_ptr<uint8_t[]> readBuffer;
    std::unique_ptr<uint8_t[]> writeBuffer;

    /// What the completion and listener threads leave for the GUI thread.
    struct SHandOff {
        using Packet = std::array<uint8_t, kPacketSize>;

        std::mutex lock;
        std::condition_variable arrived; ///< a completion was left here
        /// Counts the opens of the slot; completions carry it in their key.
        uint32_t generation = 0;
        /// The handle the listener reads interrupt packets of; invalid while
        /// the port is not open.
        Driver::Handle listenHandle = Driver::kInvalidHandle;
        std::optional<Driver::SCompletion> read;
        IClock::TimePoint readAt{}; ///< when `read` arrived
        std::optional<Driver::SCompletion> write;
        /// Completions that found their place taken: no transfer of the
        /// slot was waiting for them.
        uint32_t strays = 0;
        std::vector<Packet> packets;
        std::optional<int32_t> interruptError; ///< the interrupt pipe stopped

        /// A new open (or none): drops what was left for the previous one.
        /// GUI thread.
        uint32_t NewGeneration(Driver::Handle listen)
        {
            std::lock_guard guard(lock);
            ++generation;
            listenHandle = listen;
            read.reset();
            write.reset();
            strays = 0;
            packets.clear();
            interruptError.reset();
            return generation;
        }
    } handOff;
    /// The packets the GUI thread took out of the hand-off last (kept for
    /// its capacity).
    std::vector<SHandOff::Packet> takenPackets;
};

} // namespace Brom::USB
