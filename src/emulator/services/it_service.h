#pragma once
// Device side of the IT protocol (number 2, version 1): memory layout, flash
// erase, chunked transfer with the closing checksum checked here, and the
// memory requests. Runs only in update mode. Not thread-safe: the instrument
// calls it under its own lock.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emulator/device/flash_memory.h"
#include "emulator/timing/time_model.h"

namespace Lumo::Emulator {

constexpr uint32_t kItProtocol = 2;
constexpr uint32_t kItVersion = 1;

/// IT message ids the instrument answers.
enum EItMessage : uint32_t {
    kItQryInfo = 0, kItRpyInfo = 1,
    kItReqXfrBegin = 2, kItAckXfrBegin = 3,
    kItReqXfrData = 4, kItAckXfrData = 5,
    kItReqXfrEnd = 6, kItAckXfrEnd = 7,
    kItReqErase = 8, kItAckErase = 9,
    kItReqReset = 10, kItAckReset = 11,
    kItReqChecksum = 12, kItRpyChecksum = 13,
    kItReqMemDump = 14, kItAckMemDump = 15,
    kItReqMemWrite = 16, kItAckMemWrite = 17,
    kItReqUpdRefChecksum = 18, kItAckUpdRefChecksum = 19,
};

/// `result` values of the acknowledgements.
enum EItResult : uint16_t {
    kItOk = 0,
    kItRefused = 1,       ///< the instrument declines (fault scenarios)
    kItBadRange = 2,      ///< kind, area, block or address range not in the layout
    kItNotErased = 3,     ///< a write to flash that was not erased
    kItNoTransfer = 4,    ///< data or end without a begun transfer
    kItOverrun = 5,       ///< more data than the begun length
    kItIncomplete = 6,    ///< end before the begun length arrived
    kItBadChecksum = 7,   ///< end checksum differs from the bytes received
};

/// Memory layout and faults of one instrument.
struct SItConfig {
    uint32_t flashAddress = 0x00040000;
    uint32_t flashBlockSize = 0x10000;
    uint32_t flashBlocks = 64;
    uint32_t ramAddress = 0x20000000;
    uint32_t ramSize = 0x40000;
    bool emptyFlashList = false;
    std::optional<uint32_t> refuseEraseBlock;
    bool refuseBegin = false;
    std::optional<uint32_t> refuseDataChunk; ///< chunk number within a transfer, from 1
    bool refuseEnd = false;
    uint32_t refusals = 0;                   ///< refusals before the fault is gone; 0: it never goes
    uint32_t maxMessageSize = 0;             ///< bounds memory-dump replies
};

/// What one request produced.
struct SItOutcome {
    bool understood = false;                ///< false: not a request of this protocol / malformed
    std::optional<uint32_t> replyId;
    std::vector<uint8_t> replyPayload;
    STimeModel::Duration work{0};           ///< time the instrument spends on it
};

class CItService {
public:
    explicit CItService(const SItConfig& config);

    /// Handles one request of IT version 1. `time` prices the work.
    SItOutcome Handle(uint32_t messageId, std::span<const uint8_t> payload, const STimeModel& time);

    /// Forgets the running transfer and clears RAM (at every reboot).
    void Reset();

    /// True once a transfer ended with the right checksum and no block was
    /// erased since: the boot loader may start what is in flash.
    bool ImageCommitted() const { return m_committed; }
    void SetImageCommitted(bool committed) { m_committed = committed; }

    CFlashMemory& Flash() { return m_flash; }
    const CFlashMemory& Flash() const { return m_flash; }

private:
    SItOutcome Info() const;
    SItOutcome Erase(std::span<const uint8_t> payload, const STimeModel& time);
    SItOutcome Begin(std::span<const uint8_t> payload);
    SItOutcome Data(std::span<const uint8_t> payload, const STimeModel& time);
    SItOutcome End(std::span<const uint8_t> payload);
    SItOutcome ResetRequest(std::span<const uint8_t> payload);
    SItOutcome Checksum(std::span<const uint8_t> payload) const;
    SItOutcome MemDump(std::span<const uint8_t> payload) const;
    SItOutcome MemWrite(std::span<const uint8_t> payload, const STimeModel& time);
    SItOutcome UpdRefChecksum(std::span<const uint8_t> payload) const;

    /// Writes into flash (kind 0) or RAM (kind 1); returns a result code.
    uint16_t WriteMemory(uint32_t kind, uint32_t address, std::span<const uint8_t> bytes);
    /// The bytes of [address, address + length) of a kind, or nothing.
    std::optional<std::span<const uint8_t>> ReadMemory(uint32_t kind, uint32_t address, uint32_t length) const;

    /// True when the configured refusal happens this time (counts it).
    bool RefusesNow();

    SItConfig m_config;
    uint32_t m_refusalsMade = 0;
    CFlashMemory m_flash;
    /// RAM from its start up to the highest byte written or read so far;
    /// the rest reads as zeros. Held lazily: an instrument costs nothing
    /// until its RAM is used.
    mutable std::vector<uint8_t> m_ram;
    bool m_committed = false;

    // The running transfer.
    bool m_transferOpen = false;
    uint32_t m_kind = 0;
    uint32_t m_address = 0;
    uint32_t m_length = 0;
    uint32_t m_received = 0;
    uint32_t m_chunks = 0;
    uint16_t m_sum = 0;
    bool m_writeFailed = false;
};

} // namespace Lumo::Emulator
