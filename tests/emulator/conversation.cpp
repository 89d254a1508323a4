/*
 * Builds request frames as byte vectors and uses them to drive an image transfer over an emulated
 * link. A frame is a 16-byte header of four big-endian words (length, protocol, protocol version,
 * message id), then the fields, then a CRC-16. Requests of fixed size are spelled out and closed
 * by WithCrc, while those with variable data collect a payload and leave header and CRC to
 * MakeFrame. ItResult reads the acknowledgements, and TransferImage chains the IT requests in the
 * order info, erase, begin, data, end, stopping at the first refusal before the end request.
 */
#include "emulator/conversation.h"

#include <gtest/gtest.h>

#include "emulator/raw_frame.h"

namespace LumoTest {

std::vector<uint8_t> CtrlQryVersion()
{
    // The CRC stands here as a literal, so this frame does not depend on WithCrc. The length
    // counts the whole frame, itself and the CRC included: 16 header bytes + 2 = 18.
    return {
        0x00, 0x00, 0x00, 0x12, // frame length 18
        0x00, 0x00, 0x00, 0x07, // protocol 7: Ctrl
        0x00, 0x00, 0x00, 0x00, // protocol version 0
        0x00, 0x00, 0x00, 0x00, // message id 0: CQryVersion
        0x47, 0xD3,             // CRC-16
    };
}

std::vector<uint8_t> CtrlQryProtocol()
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x12, // frame length 18
        0x00, 0x00, 0x00, 0x07, // protocol 7: Ctrl
        0x00, 0x00, 0x00, 0x00, // protocol version 0
        0x00, 0x00, 0x00, 0x02, // message id 2: CQryProtocol
    });
}

std::vector<uint8_t> CtrlReqReboot(uint8_t mode)
{
    // The single mode byte raises the length from 18 to 19.
    return WithCrc({
        0x00, 0x00, 0x00, 0x13, // frame length 19
        0x00, 0x00, 0x00, 0x07, // protocol 7: Ctrl
        0x00, 0x00, 0x00, 0x00, // protocol version 0
        0x00, 0x00, 0x00, 0x04, // message id 4: CReqReboot
        mode,                   // mode
    });
}

std::vector<uint8_t> CtrlQryVersionSpec(uint8_t selector)
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x13, // frame length 19
        0x00, 0x00, 0x00, 0x07, // protocol 7: Ctrl
        0x00, 0x00, 0x00, 0x00, // protocol version 0
        0x00, 0x00, 0x00, 0x06, // message id 6: CQryVersionSpec
        selector,               // selector
    });
}

std::vector<uint8_t> CtrlReqSetSerial(uint32_t serial)
{
    // The serial goes out high byte first: 0x01020304 becomes 01 02 03 04.
    return WithCrc({
        0x00, 0x00, 0x00, 0x16, // frame length 22
        0x00, 0x00, 0x00, 0x07, // protocol 7: Ctrl
        0x00, 0x00, 0x00, 0x00, // protocol version 0
        0x00, 0x00, 0x00, 0x08, // message id 8: CReqSetSerial
        static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
        static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), // serial
    });
}

std::vector<uint8_t> ItQryInfo()
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x12, // frame length 18
        0x00, 0x00, 0x00, 0x02, // protocol 2: IT
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x00, // message id 0: CQryInfo
    });
}

std::vector<uint8_t> ItReqErase(uint16_t kind, uint16_t area, uint32_t block)
{
    // The fields take 2 + 2 + 4 = 8 bytes, so the length is 18 + 8 = 26. It is written by hand and
    // must follow any change to the fields.
    return WithCrc({
        0x00, 0x00, 0x00, 0x1A, // frame length 26
        0x00, 0x00, 0x00, 0x02, // protocol 2: IT
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x08, // message id 8: CReqErase
        static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind), // kind
        static_cast<uint8_t>(area >> 8), static_cast<uint8_t>(area), // area
        static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
        static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), // block
    });
}

std::vector<uint8_t> ItReqXfrBegin(uint16_t kind, uint16_t area, uint32_t address, uint32_t length)
{
    // Twelve bytes of fields give 18 + 12 = 30. The length field is that of the whole transfer,
    // not of one data frame.
    return WithCrc({
        0x00, 0x00, 0x00, 0x1E, // frame length 30
        0x00, 0x00, 0x00, 0x02, // protocol 2: IT
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x02, // message id 2: CReqXfrBegin
        static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind), // kind
        static_cast<uint8_t>(area >> 8), static_cast<uint8_t>(area), // area
        static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
        static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), // address
        static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), // length
    });
}

// The caller must provide at least `length` readable bytes at `data`. They are copied, so the
// buffer need not outlive the call.
std::vector<uint8_t> ItReqXfrData(const uint8_t* data, uint32_t length)
{
    std::vector<uint8_t> payload = {
        static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), // length
    };
    payload.insert(payload.end(), data, data + length); // data
    // The first three arguments are protocol, protocol version and message id. MakeFrame works out
    // the frame length, which varies with the data here.
    return MakeFrame(2, 1, 4, payload);
}

namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The upper half goes first, which keeps the whole word big-endian: 0x00040000 is appended as 00
// 04 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    PutU16(out, static_cast<uint16_t>(value >> 16));
    PutU16(out, static_cast<uint16_t>(value));
}

} // namespace

// The order of the Put calls is the layout of the message: kind, area, address, length, 12 bytes
// in all.
std::vector<uint8_t> ItReqMemDump(uint16_t kind, uint32_t address, uint32_t length)
{
    std::vector<uint8_t> payload;
    PutU16(payload, kind);
    PutU16(payload, 0); // area
    PutU32(payload, address);
    PutU32(payload, length);
    return MakeFrame(2, 1, 14, payload);
}

std::vector<uint8_t> ItReqMemWrite(uint16_t kind, uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> payload;
    PutU16(payload, kind);
    PutU16(payload, 0); // area
    PutU32(payload, address);
    PutU32(payload, 0); // further field, unused
    // The byte count comes after the unused word and directly before the data. An empty vector
    // sends a count of 0 and no data.
    PutU32(payload, static_cast<uint32_t>(bytes.size()));
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return MakeFrame(2, 1, 16, payload);
}

// This checksum is a field about the transferred data. It is separate from the CRC that WithCrc
// appends for the frame itself.
std::vector<uint8_t> ItReqXfrEnd(uint16_t checksum)
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x14, // frame length 20
        0x00, 0x00, 0x00, 0x02, // protocol 2: IT
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x06, // message id 6: CReqXfrEnd
        static_cast<uint8_t>(checksum >> 8), static_cast<uint8_t>(checksum), // checksum
    });
}

std::vector<uint8_t> UiReqBegin()
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x12, // frame length 18
        0x00, 0x00, 0x00, 0x06, // protocol 6: UI
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x00, // message id 0: CReqBegin
    });
}

std::vector<uint8_t> UiReqEnd()
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x12, // frame length 18
        0x00, 0x00, 0x00, 0x06, // protocol 6: UI
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x02, // message id 2: CReqEnd
    });
}

std::vector<uint8_t> UiQryInfo()
{
    return WithCrc({
        0x00, 0x00, 0x00, 0x12, // frame length 18
        0x00, 0x00, 0x00, 0x06, // protocol 6: UI
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x04, // message id 4: CQryInfo
    });
}

// `text` must be a zero-terminated string of at most 255 characters, because just the lowest byte
// of the length field is filled in. The terminating zero is not sent.
std::vector<uint8_t> UiReqText(uint8_t display, uint8_t line, const char* text)
{
    const std::string t(text);
    std::vector<uint8_t> payload = {
        display, line, 0,                                  // display, line, column 0
        0x00, 0x00, 0x00, static_cast<uint8_t>(t.size()), // text length
    };
    payload.insert(payload.end(), t.begin(), t.end());   // characters
    return MakeFrame(6, 1, 6, payload);
}

std::vector<uint8_t> UiReqProgress(uint8_t display, uint8_t line, uint8_t value)
{
    // Three position bytes and the value make 18 + 4 = 22. The column is fixed at 0.
    return WithCrc({
        0x00, 0x00, 0x00, 0x16, // frame length 22
        0x00, 0x00, 0x00, 0x06, // protocol 6: UI
        0x00, 0x00, 0x00, 0x01, // protocol version 1
        0x00, 0x00, 0x00, 0x07, // message id 7: CReqProgress
        display, line, 0x00,    // display, line, column
        value,                  // value
    });
}

// A result is 16 bits wide, so -1 cannot be mistaken for one the instrument sent.
int ItResult(const std::optional<std::vector<uint8_t>>& reply, uint32_t ackId)
{
    // These tests come before the reads below because the offsets exist only in a reply of the
    // right size: 16 header bytes + 2 for the result + 2 for the CRC = 20.
    if (!reply || !FrameIntact(*reply) || reply->size() != 20)
        return -1;
    if (U32At(*reply, 4) != 2 || U32At(*reply, 8) != 1 || U32At(*reply, 12) != ackId)
        return -1;
    return U16At(*reply, 16);
}

uint16_t Sum16(const std::vector<uint8_t>& bytes)
{
    // The sum is cut to 16 bits at the end: 300 bytes of 0xFF add up to 76500, which gives 10964.
    // A wrap of the 32-bit sum would not disturb the low 16 bits.
    uint32_t s = 0;
    for (uint8_t b : bytes)
        s += b;
    return static_cast<uint16_t>(s);
}

// `chunk` must be greater than zero, since the data loop advances by it. Acknowledgement ids are
// the request's id plus one: erase 8 and 9, begin 2 and 3, data 4 and 5, end 6 and 7.
int TransferImage(CEmulatedLink& link, const std::vector<uint8_t>& image, uint32_t chunk,
                  std::optional<uint16_t> checksum)
{
    const auto info = link.Request(ItQryInfo());
    if (!info || U32At(*info, 12) != 1 || U16At(*info, 16) == 0) {
        ADD_FAILURE() << "no usable CRpyInfo";
        return -1;
    }
    const SFlashArea flash{U32At(*info, 18), U32At(*info, 26)};
    const uint32_t size = static_cast<uint32_t>(image.size());
    // Rounds up so that a partly filled last block is erased too: with blocks of 65536 bytes,
    // 65536 bytes need one block and 65537 need two.
    const uint32_t blocks = (size + flash.blockSize - 1) / flash.blockSize;
    // Flash has to be erased before it is written, so the blocks are cleared before the transfer
    // begins. They are counted from 0 at the start of the area, where the image also goes.
    for (uint32_t b = 0; b < blocks; ++b) {
        const int r = ItResult(link.Request(ItReqErase(0, 0, b)), 9);
        if (r != 0) {
            ADD_FAILURE() << "erase " << b << " result " << r;
            return -1;
        }
    }
    if (ItResult(link.Request(ItReqXfrBegin(0, 0, flash.address, size)), 3) != 0) {
        ADD_FAILURE() << "transfer begin refused";
        return -1;
    }
    for (uint32_t offset = 0; offset < size; offset += chunk) {
        // The last chunk may be shorter: 100 bytes in chunks of 40 go out as 40, 40 and 20.
        const uint32_t n = std::min(chunk, size - offset);
        const int r = ItResult(link.Request(ItReqXfrData(image.data() + offset, n)), 5);
        if (r != 0) {
            ADD_FAILURE() << "data at " << offset << " result " << r;
            return -1;
        }
    }
    // A refusal here is returned without a gtest failure, so a test can pass a wrong checksum and
    // examine the result.
    return ItResult(link.Request(ItReqXfrEnd(checksum.value_or(Sum16(image)))), 7);
}

} // namespace LumoTest
