/*
 * Plays the device side of the IT protocol: it describes the memory, erases flash blocks, takes
 * data in transfers and gives direct access to flash and RAM. Handle passes each request to its
 * own method, and those reach memory through ReadMemory and WriteMemory, which check the range, or
 * erase through m_flash. A transfer runs Begin, Data any number of times, then End; the members
 * set by Begin carry address, count and checksum between them. m_committed records that a flash
 * transfer ended without error, and later changes to flash take it back. Configured faults are
 * counted by RefusesNow.
 */
#include "emulator/services/it_service.h"

#include <algorithm>

#include "emulator/codec/byte_reader.h"
#include "emulator/codec/byte_writer.h"
#include "emulator/codec/frame.h"
#include "emulator/device/image_check.h"
#include "emulator/services/service_reply.h"

namespace Lumo::Emulator {

namespace {

// Wire values. Requests carry the kind in 8 or 16 bits; both widen to the 32 bits that ReadMemory
// and WriteMemory take.
constexpr uint32_t kKindFlash = 0;
constexpr uint32_t kKindRam = 1;

// For replies that consist of a two-byte result alone. The work time stays zero unless the caller
// passes one, as a successful erase or flash write does.
SItOutcome Ack(uint32_t id, uint16_t result, STimeModel::Duration work = STimeModel::Duration{0})
{
    SItOutcome out = ReplyWith<SItOutcome>(id, CByteWriter().U16BE(result).Take());
    out.work = work;
    return out;
}

// For a payload that does not parse. A request that parses but cannot be carried out gets an Ack
// with an error result instead.
SItOutcome Malformed()
{
    return SItOutcome{};
}

} // namespace

CItService::CItService(const SItConfig& config)
    : m_config(config),
      m_flash(config.flashAddress, config.flashBlockSize, config.flashBlocks)
{
}

// Each call that returns true uses up one refusal, so callers test it last, after the fault's own
// condition. With refusals = 2 the first two calls return true and the third false; with 0 the
// fault never ends. The count runs across transfers and is not cleared by Reset.
bool CItService::RefusesNow()
{
    if (m_config.refusals != 0 && m_refusalsMade >= m_config.refusals)
        return false;
    ++m_refusalsMade;
    return true;
}

void CItService::Reset()
{
    // Flash, m_committed and the refusal count survive. The emptied RAM reads as zeros again,
    // because ReadMemory grows it with zeros on demand.
    m_transferOpen = false;
    m_ram.clear();
}

SItOutcome CItService::Handle(uint32_t messageId, std::span<const uint8_t> payload, const STimeModel& time)
{
    switch (messageId) {
    case kItQryInfo:
        return payload.empty() ? Info() : Malformed();
    case kItReqXfrBegin:
        return Begin(payload);
    case kItReqXfrData:
        return Data(payload, time);
    case kItReqXfrEnd:
        return End(payload);
    case kItReqErase:
        return Erase(payload, time);
    case kItReqReset:
        return ResetRequest(payload);
    case kItReqChecksum:
        return Checksum(payload);
    case kItReqMemDump:
        return MemDump(payload);
    case kItReqMemWrite:
        return MemWrite(payload, time);
    case kItReqUpdRefChecksum:
        return UpdRefChecksum(payload);
    default:
        return Malformed(); // replies and unknown ids are not requests
    }
}

SItOutcome CItService::Info() const
{
    CByteWriter w;
    // Each kind has at most one area, which is why the other requests accept area 0 only. An area
    // takes twelve bytes: address, size and block size, the last being 0 for RAM. The whole reply
    // is 30 bytes, or 18 with an empty flash list.
    if (m_config.emptyFlashList) {
        w.U16BE(0);
    } else {
        w.U16BE(1).U32BE(m_flash.BaseAddress()).U32BE(static_cast<uint32_t>(m_flash.Size())).U32BE(m_flash.BlockSize());
    }
    w.U16BE(1).U32BE(m_config.ramAddress).U32BE(m_config.ramSize).U32BE(0);
    w.U16BE(0);
    return ReplyWith<SItOutcome>(kItRpyInfo, w.Take());
}

SItOutcome CItService::Erase(std::span<const uint8_t> payload, const STimeModel& time)
{
    CByteReader r(payload);
    const uint16_t kind = r.ReadU16BE();
    const uint16_t area = r.ReadU16BE();
    const uint32_t block = r.ReadU32BE();
    if (!r.ConsumedExactly())
        return Malformed();
    // The range is checked before the configured refusal, so a request for a block that does not
    // exist uses up no refusal.
    if (m_config.emptyFlashList || kind != kKindFlash || area != 0 || block >= m_flash.BlockCount())
        return Ack(kItAckErase, kItBadRange);
    if (m_config.refuseEraseBlock && *m_config.refuseEraseBlock == block && RefusesNow())
        return Ack(kItAckErase, kItRefused);
    m_flash.Erase(block);
    // The image checked by the last End is no longer whole. An open transfer is left as it is.
    m_committed = false;
    return Ack(kItAckErase, kItOk, time.eraseBlock);
}

SItOutcome CItService::Begin(std::span<const uint8_t> payload)
{
    CByteReader r(payload);
    const uint16_t kind = r.ReadU16BE();
    const uint16_t area = r.ReadU16BE();
    const uint32_t address = r.ReadU32BE();
    const uint32_t length = r.ReadU32BE();
    if (!r.ConsumedExactly())
        return Malformed();
    // A well-formed Begin gives up an earlier transfer even if it is then refused itself; a
    // malformed one leaves that transfer open.
    m_transferOpen = false;
    // ReadMemory serves as the range check here and its bytes are ignored. The whole range is
    // checked, so an oversized transfer fails now and not at a later chunk.
    if (area != 0 || !ReadMemory(kind, address, length))
        return Ack(kItAckXfrBegin, kItBadRange);
    if (m_config.refuseBegin && RefusesNow())
        return Ack(kItAckXfrBegin, kItRefused);
    m_transferOpen = true;
    m_kind = kind;
    m_address = address;
    m_length = length;
    m_received = 0;
    m_chunks = 0;
    m_sum = 0;
    m_writeFailed = false;
    // Cleared at the start and set again only by End, so a transfer broken off halfway leaves no
    // committed image. A transfer to RAM does not touch the flag.
    if (kind == kKindFlash)
        m_committed = false;
    return Ack(kItAckXfrBegin, kItOk);
}

SItOutcome CItService::Data(std::span<const uint8_t> payload, const STimeModel& time)
{
    CByteReader r(payload);
    const uint32_t length = r.ReadU32BE();
    const auto data = r.ReadBytes(length);
    if (!r.ConsumedExactly())
        return Malformed();
    if (!m_transferOpen)
        return Ack(kItAckXfrData, kItNoTransfer);
    // Counts from 1 within a transfer and includes refused chunks. If chunk 3 is to be refused,
    // sending it again makes it number 4, which passes this test; yet m_writeFailed stays set and
    // End reports the transfer as incomplete.
    ++m_chunks;
    if (m_config.refuseDataChunk && *m_config.refuseDataChunk == m_chunks && RefusesNow()) {
        m_writeFailed = true;
        return Ack(kItAckXfrData, kItRefused);
    }
    // m_received never exceeds m_length, so the subtraction cannot wrap, while m_received + length
    // could. With 80 of 100 bytes received, a chunk of 30 exceeds the remaining 20 and nothing of
    // it is written.
    if (length > m_length - m_received) {
        m_writeFailed = true;
        return Ack(kItAckXfrData, kItOverrun);
    }
    // A chunk carries no address: its place follows from the bytes accepted so far, so chunks must
    // arrive in order.
    const uint16_t result = WriteMemory(m_kind, m_address + m_received, data);
    if (result != kItOk) {
        m_writeFailed = true;
        return Ack(kItAckXfrData, result);
    }
    // Count and sum advance only after a successful write, so both cover exactly the bytes
    // accepted.
    m_received += length;
    m_sum = ByteSum16(data, m_sum);
    return Ack(kItAckXfrData, kItOk, m_kind == kKindFlash ? time.WriteTime(length) : STimeModel::Duration{0});
}

SItOutcome CItService::End(std::span<const uint8_t> payload)
{
    CByteReader r(payload);
    const uint16_t checksum = r.ReadU16BE();
    if (!r.ConsumedExactly())
        return Malformed();
    if (!m_transferOpen)
        return Ack(kItAckXfrEnd, kItNoTransfer);
    // Closed before the checks: whatever their result, another try needs a new Begin. A malformed
    // End has already returned and leaves the transfer open.
    m_transferOpen = false;
    // Tested before the checksum, so missing data is reported as such and not as a wrong sum.
    if (m_writeFailed || m_received != m_length)
        return Ack(kItAckXfrEnd, kItIncomplete);
    if (checksum != m_sum)
        return Ack(kItAckXfrEnd, kItBadChecksum);
    // Comes last, so only a transfer that would have succeeded uses up a refusal.
    if (m_config.refuseEnd && RefusesNow())
        return Ack(kItAckXfrEnd, kItRefused);
    if (m_kind == kKindFlash)
        m_committed = true;
    return Ack(kItAckXfrEnd, kItOk);
}

SItOutcome CItService::ResetRequest(std::span<const uint8_t> payload)
{
    if (!payload.empty())
        return Malformed();
    // Unlike Reset, this keeps the contents of RAM.
    m_transferOpen = false;
    return Ack(kItAckReset, kItOk);
}

SItOutcome CItService::Checksum(std::span<const uint8_t> payload) const
{
    CByteReader r(payload);
    // Kind and area are one byte each here, against two in the other requests.
    const uint8_t kind = r.ReadU8();
    const uint8_t area = r.ReadU8();
    const uint32_t address = r.ReadU32BE();
    const uint32_t length = r.ReadU32BE();
    if (!r.ConsumedExactly())
        return Malformed();
    const auto bytes = area == 0 ? ReadMemory(kind, address, length) : std::nullopt;
    // A plain 32-bit sum, apart from the 16-bit one of transfers: the bytes FF FF 02 give 0x200.
    // For a bad range it stays 0.
    uint32_t sum = 0;
    if (bytes) {
        for (uint8_t b : *bytes)
            sum += b;
    }
    // First field: 0 = summed, else the range was not in the layout.
    return ReplyWith<SItOutcome>(kItRpyChecksum, CByteWriter().U8(bytes ? 0 : kItBadRange).U32BE(sum).Take());
}

SItOutcome CItService::MemDump(std::span<const uint8_t> payload) const
{
    CByteReader r(payload);
    const uint16_t kind = r.ReadU16BE();
    const uint16_t area = r.ReadU16BE();
    const uint32_t address = r.ReadU32BE();
    const uint32_t length = r.ReadU32BE();
    if (!r.ConsumedExactly())
        return Malformed();
    // The 6 in the size test below is the result and the length field ahead of the data. The sum
    // is made in 64 bits, as a length near 4 GiB would wrap in 32 and seem to fit.
    const auto bytes = area == 0 ? ReadMemory(kind, address, length) : std::nullopt;
    // The reply must fit one message of the instrument's largest size.
    const bool fits = uint64_t{length} + kFrameOverhead + 6 <= m_config.maxMessageSize;
    CByteWriter w;
    if (!bytes || !fits)
        w.U16BE(kItBadRange).U32BE(0);
    else
        w.U16BE(kItOk).U32BE(length).Bytes(*bytes);
    return ReplyWith<SItOutcome>(kItAckMemDump, w.Take());
}

SItOutcome CItService::MemWrite(std::span<const uint8_t> payload, const STimeModel& time)
{
    CByteReader r(payload);
    const uint16_t kind = r.ReadU16BE();
    const uint16_t area = r.ReadU16BE();
    const uint32_t address = r.ReadU32BE();
    r.ReadU32BE(); // the further field of version 1
    const uint32_t length = r.ReadU32BE();
    const auto data = r.ReadBytes(length);
    if (!r.ConsumedExactly())
        return Malformed();
    // Needs no open transfer and leaves the count and sum of one alone. A successful write to
    // flash ends the committed state, since the memory is no longer what End checked.
    uint16_t result = kItBadRange;
    if (area == 0) {
        result = WriteMemory(kind, address, data);
        if (result == kItOk && kind == kKindFlash)
            m_committed = false;
    }
    SItOutcome out =
        ReplyWith<SItOutcome>(kItAckMemWrite, CByteWriter().U16BE(result).U32BE(result == kItOk ? length : 0).Take());
    out.work = kind == kKindFlash ? time.WriteTime(length) : STimeModel::Duration{0};
    return out;
}

SItOutcome CItService::UpdRefChecksum(std::span<const uint8_t> payload) const
{
    // Changes nothing: the reply only tells whether a flash transfer was completed and flash left
    // unchanged since.
    if (!payload.empty())
        return Malformed();
    // Only a committed image has a reference checksum to update.
    return Ack(kItAckUpdRefChecksum, m_committed ? kItOk : kItNoTransfer);
}

uint16_t CItService::WriteMemory(uint32_t kind, uint32_t address, std::span<const uint8_t> bytes)
{
    if (kind == kKindFlash) {
        if (!m_flash.Contains(address, bytes.size()))
            return kItBadRange;
        return m_flash.Write(address, bytes) ? kItOk : kItNotErased;
    }
    if (kind == kKindRam) {
        // Besides checking the range, this call grows m_ram to the end of the write, and the copy
        // below relies on that. A write of 16 bytes at offset 0x100 into empty RAM first makes it
        // 0x110 bytes long.
        if (!ReadMemory(kind, address, static_cast<uint32_t>(bytes.size())))
            return kItBadRange;
        std::copy(bytes.begin(), bytes.end(), m_ram.begin() + (address - m_config.ramAddress));
        return kItOk;
    }
    return kItBadRange;
}

// Returns a view, not a copy. A view of RAM holds only until a later access grows m_ram or Reset
// clears it, as growing may move the buffer.
std::optional<std::span<const uint8_t>> CItService::ReadMemory(uint32_t kind, uint32_t address,
                                                               uint32_t length) const
{
    if (kind == kKindFlash) {
        if (m_config.emptyFlashList || !m_flash.Contains(address, length))
            return std::nullopt;
        // Read takes an offset from the start of flash, whereas Contains and Write take the
        // address.
        return m_flash.Read(address - m_flash.BaseAddress(), length);
    }
    if (kind == kKindRam) {
        // Without this test the unsigned subtraction below would wrap for addresses before RAM.
        if (address < m_config.ramAddress)
            return std::nullopt;
        const uint64_t offset = address - m_config.ramAddress;
        // Testing the offset first keeps ramSize - offset from wrapping. With a size of 0x1000 and
        // an offset of 0xFF0, a length of up to 0x10 passes.
        if (offset > m_config.ramSize || length > m_config.ramSize - offset)
            return std::nullopt;
        // RAM takes host memory only up to the highest byte asked for so far; bytes not yet
        // written read as 0.
        if (offset + length > m_ram.size())
            m_ram.resize(static_cast<size_t>(offset + length), 0);
        return std::span<const uint8_t>(m_ram).subspan(static_cast<size_t>(offset), length);
    }
    return std::nullopt;
}

} // namespace Lumo::Emulator
