// IT messages: the bytes on the wire, checked against the frame layouts
// written out here field by field, and decoding of received frames.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/it/it_base.h"
#include "support/recording_port.h"

namespace {

using namespace Tarn::Protocol::IT;
using LumoTest::Bytes;
using LumoTest::CRecordingPort;
using LumoTest::Hex;
using Tarn::Port::CBitBuffer;
using Tarn::Port::CMsgBase;

// An IT handler that keeps copies of what it received. Data is checked
// inside the call, while the received frame exists.
class CITProbe : public CITBase {
public:
    // The version is a parameter because messages take theirs from the handler they are built
    // with; one test below makes a second probe with version 0.
    CITProbe(CRecordingPort& port, int32_t version) : CITBase(&port, version) { port.Register(this); }

    void OnReqUpdRefChecksum(const CReqUpdRefChecksum&) override {}
    void OnReqChecksum(const CReqChecksum&) override {}
    void OnReqMemWrite(const CReqMemWrite& msg) override
    {
        memWriteValue = msg.value;
        // Data messages hand their pointer and length to Keep while the call is running, as the
        // bytes belong to the received frame.
        Keep(msg.data, msg.length);
    }
    void OnReqMemDump(const CReqMemDump&) override {}
    void OnReqReset(const CReqReset&) override {}
    void OnReqErase(const CReqErase&) override {}
    void OnReqXfrEnd(const CReqXfrEnd&) override {}
    void OnReqXfrData(const CReqXfrData& msg) override { Keep(msg.data, msg.length); }
    void OnReqXfrBegin(const CReqXfrBegin&) override {}
    void OnQryInfo(const CQryInfo&) override {}
    void OnAckUpdRefChecksum(const CAckUpdRefChecksum&) override {}
    void OnRpyChecksum(const CRpyChecksum& msg) override { checksum = msg; }
    void OnAckMemWrite(const CAckMemWrite&) override {}
    void OnAckMemDump(const CAckMemDump& msg) override
    {
        memDumpResult = msg.result;
        Keep(msg.data, msg.length);
    }
    void OnAckReset(const CAckReset&) override {}
    void OnAckErase(const CAckErase& msg) override { eraseResult = msg.result; }
    void OnAckXfrEnd(const CAckXfrEnd&) override {}
    void OnAckXfrData(const CAckXfrData&) override {}
    void OnAckXfrBegin(const CAckXfrBegin&) override {}
    void OnRpyInfo(const CRpyInfo& msg) override
    {
        // Shows that a reply arrived even when its contents equal the starting values.
        ++infoReplies;
        info = msg;
    }

    // Keeps both the address and a copy of the bytes. The address lets a test prove that decoding
    // made no copy; the bytes stay valid after the frame is gone. With length 0 the copied range
    // is empty and dataBytes is cleared.
    void Keep(const uint8_t* data, uint32_t length)
    {
        dataPointer = data;
        dataBytes.assign(data, data + length);
    }

    int infoReplies = 0;
    // Needs no handler, because it is just assigned from received messages and never encoded here.
    CRpyInfo info{nullptr};
    CRpyChecksum checksum{nullptr};
    // This and the next two start with a value that the tests never send, so a handler that was
    // not called cannot pass for one that was.
    uint32_t eraseResult = 0xDEAD;
    uint32_t memDumpResult = 0xDEAD;
    uint32_t memWriteValue = 0xDEAD;
    const uint8_t* dataPointer = nullptr;
    std::vector<uint8_t> dataBytes;
};

class ITMessages : public ::testing::Test {
protected:
    // Encodes `msg` into a buffer of `capacity` bytes; returns the frame and
    // checks that Encode reported its length.
    static std::vector<uint8_t> Encode(CMsgBase& msg, size_t capacity = 512)
    {
        std::vector<uint8_t> storage(capacity);
        CBitBuffer buffer(storage.data(), static_cast<uint32_t>(capacity * 8));
        // The result is in bytes and the buffer position in bits. A message that reported a wrong
        // length, or wrote more than it reported, fails the second check.
        const uint32_t length = msg.Encode(buffer);
        EXPECT_FALSE(buffer.Failed());
        EXPECT_EQ(length * 8, buffer.GetPos());
        storage.resize(length);
        return storage;
    }

    // Runs a frame through the port's checks, keeping it alive so that the
    // probe's data pointer can be compared with it.
    int32_t Receive(std::vector<uint8_t>& frame)
    {
        // The buffer works on the caller's vector without copying it, which is why frame is taken
        // by reference: pointers seen by the probe can be compared with frame.data().
        CBitBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
        return port.ReceiveFrame(buffer);
    }

    // Declared before it, since the probe registers with the port on construction.
    CRecordingPort port;
    CITProbe it{port, kProtocolVersion};
};

// The 100 in the name is the three list counts 1, 0, 0. An empty list still sends its count, so
// the length is 16 + 3 * 2 + 12 + 2 = 36.
const char* const kRpyInfo100 = R"(
    00 00 00 24  // length 36
    00 00 00 02  // protocol 2 (IT)
    00 00 00 01  // version 1
    00 00 00 01  // id 1 (CRpyInfo)
    00 01        // list 0 (flash): count 1
    00 00 04 00  //   address 0x400
    00 00 00 00  //   second value 0
    00 00 01 00  //   block size 0x100
    00 00        // list 1 (RAM): count 0
    00 00        // list 2: count 0
    4F 51        // CRC
)";

TEST_F(ITMessages, RpyInfo_Counts100_Is36ByteFrame)
{
    // Lists 1 and 2 are left as constructed and must go out with count 0.
    CRpyInfo msg(&it);
    msg.lists[0].count = 1;
    msg.lists[0].areas[0] = {0x400, 0, 0x100};
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(kRpyInfo100)));
}

TEST_F(ITMessages, RpyInfo_Counts100_DecodesToTheSameValues)
{
    std::vector<uint8_t> frame = Bytes(kRpyInfo100);
    // The frame passes the port's checks and the dispatcher before it is decoded, so the values
    // below are those the handler was given.
    ASSERT_EQ(Receive(frame), 0);
    ASSERT_EQ(it.infoReplies, 1);
    EXPECT_EQ(it.info.lists[0].count, 1u);
    EXPECT_EQ(it.info.lists[0].areas[0].address, 0x400u);
    EXPECT_EQ(it.info.lists[0].areas[0].value, 0u);
    EXPECT_EQ(it.info.lists[0].areas[0].blockSize, 0x100u);
    EXPECT_EQ(it.info.lists[1].count, 0u);
    EXPECT_EQ(it.info.lists[2].count, 0u);
}

TEST_F(ITMessages, RpyInfo_Decode_ReturnsTheFrameLength)
{
    std::vector<uint8_t> frame = Bytes(kRpyInfo100);
    CBitBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    // Decode expects the position just after the 16-byte header, where the dispatcher would leave
    // it. It returns the length of the whole frame, header and CRC included, not just the payload.
    buffer.SetPos(16 * 8);
    CRpyInfo msg(&it);
    EXPECT_EQ(msg.Decode(buffer), 36u);
    EXPECT_FALSE(buffer.Failed());
}

TEST_F(ITMessages, RpyInfo_CountAbove16_GoesOutAs16StoredEntries)
{
    CRpyInfo msg(&it);
    // The count is a plain field and can be set beyond the array. The encoder has to limit both
    // the number it writes and the entries it sends to 16: with 40 in the count field and 16
    // entries behind it, the receiver would drop the frame.
    msg.lists[1].count = 40;
    // Each entry holds its own index, so a lost or shifted entry shows up in areas[15] after
    // decoding.
    for (uint32_t i = 0; i < SMemoryList::kMaxAreas; ++i)
        msg.lists[1].areas[i] = {i, i, i};
    const std::vector<uint8_t> frame = Encode(msg);
    // Header 16, three counts 6, sixteen entries of 12 bytes and the CRC: 216 bytes.
    ASSERT_EQ(frame.size(), 16u + 6 + 16 * 12 + 2);
    // List 0 is empty and takes just its count at bytes 16 and 17, so the count of list 1 begins
    // at byte 18.
    EXPECT_EQ(frame[18], 0x00); // list 1 count, high byte
    EXPECT_EQ(frame[19], 0x10); // list 1 count 16
    // And it decodes back.
    std::vector<uint8_t> copy = frame;
    ASSERT_EQ(Receive(copy), 0);
    ASSERT_EQ(it.infoReplies, 1);
    EXPECT_EQ(it.info.lists[1].count, 16u);
    EXPECT_EQ(it.info.lists[1].areas[15].blockSize, 15u);
}

// One row per acknowledgement type. The types differ but share CAckBase, so a function that
// creates the object lets a single loop test them all.
struct SAckCase {
    const char* name;
    // Returns an object made with new, which the caller owns. The lambdas in the table capture
    // nothing and so convert to this plain function pointer.
    CAckBase* (*make)(CITProbe&);
    uint32_t result;
    const char* frame;
};

// Every acknowledgement is the same 20-byte frame apart from id and result.
const SAckCase kAcks[] = {
    {"CAckXfrBegin", [](CITProbe& h) -> CAckBase* { return new CAckXfrBegin(&h); }, 0, R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 03  // id 3 (CAckXfrBegin)
        00 00        // result 0
        D1 11        // CRC
    )"},
    {"CAckXfrData", [](CITProbe& h) -> CAckBase* { return new CAckXfrData(&h); }, 0, R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 05  // id 5 (CAckXfrData)
        00 00        // result 0
        63 B1        // CRC
    )"},
    {"CAckXfrEnd", [](CITProbe& h) -> CAckBase* { return new CAckXfrEnd(&h); }, 0, R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 07  // id 7 (CAckXfrEnd)
        00 00        // result 0
        0D D1        // CRC
    )"},
    {"CAckErase", [](CITProbe& h) -> CAckBase* { return new CAckErase(&h); }, 5, R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 09  // id 9 (CAckErase)
        00 05        // result 5
        46 75        // CRC
    )"},
    {"CAckReset", [](CITProbe& h) -> CAckBase* { return new CAckReset(&h); }, 0, R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 0B  // id 11 (CAckReset)
        00 00        // result 0
        78 B0        // CRC
    )"},
    {"CAckUpdRefChecksum", [](CITProbe& h) -> CAckBase* { return new CAckUpdRefChecksum(&h); }, 0, R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 13  // id 19 (CAckUpdRefChecksum)
        00 00        // result 0
        92 72        // CRC
    )"},
};

TEST_F(ITMessages, EveryAcknowledgement_Is20ByteFrameWithItsIdAndResult)
{
    for (const SAckCase& c : kAcks) {
        // Takes ownership of the new object. It is deleted through a CAckBase pointer, which
        // requires a virtual destructor there.
        std::unique_ptr<CAckBase> ack(c.make(it));
        // The result is set through the base class, so the one field serves all the
        // acknowledgement types.
        ack->result = c.result;
        EXPECT_EQ(Hex(Encode(*ack)), Hex(Bytes(c.frame))) << c.name;
    }
}

TEST_F(ITMessages, AckErase_Result5_ReachesOnAckEraseWith5)
{
    // Index 3 is the CAckErase row, the one with result 5. Adding or moving rows before it in
    // kAcks would feed this test another message.
    std::vector<uint8_t> frame = Bytes(kAcks[3].frame);
    ASSERT_EQ(Receive(frame), 0);
    EXPECT_EQ(it.eraseResult, 5u);
}

TEST_F(ITMessages, ReqXfrData_Length0_CarriesJustTheLength)
{
    CReqXfrData msg(&it);
    // With nothing to send, the data pointer may stay unset. The length field is still written,
    // giving 16 + 4 + 2 = 22 bytes.
    msg.length = 0;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 16  // length 22
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 04  // id 4 (CReqXfrData)
        00 00 00 00  // data length 0
        62 16        // CRC
    )")));
}

// The sum is 0xFF + 0xFF + 0x02 = 0x200, which does not fit in eight bits and has two different
// bytes. A checksum kept in one byte or sent in the wrong order would therefore show.
const uint8_t kChunk[] = {0xFF, 0xFF, 0x02};

// The length is 16 + 4 + 3 + 2 = 25. The data follows its length field directly, without padding.
const char* const kXfrDataFFFF02 = R"(
    00 00 00 19  // length 25
    00 00 00 02  // protocol 2
    00 00 00 01  // version 1
    00 00 00 04  // id 4 (CReqXfrData)
    00 00 00 03  // data length 3
    FF FF 02     // data
    1E 7C        // CRC
)";

TEST_F(ITMessages, ReqXfrData_CopiesTheDataBytes)
{
    CReqXfrData msg(&it);
    msg.length = sizeof(kChunk);
    // The message holds a pointer, so the bytes must stay alive until Encode has copied them into
    // the buffer.
    msg.data = kChunk;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(kXfrDataFFFF02)));
}

TEST_F(ITMessages, ReqXfrEnd_AfterFFFF02_CarriesChecksum0x0200)
{
    // Adds up in 32 bits and keeps the low 16 when assigned, so the checksum of a long transfer
    // wraps modulo 65536.
    uint32_t sum = 0;
    for (uint8_t b : kChunk)
        sum += b;
    CReqXfrEnd msg(&it);
    msg.checksum = static_cast<uint16_t>(sum);
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 14  // length 20
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 06  // id 6 (CReqXfrEnd)
        02 00        // checksum 0x0200
        5C 83        // CRC
    )")));
}

TEST_F(ITMessages, ReqXfrData_Decoded_PointsIntoTheReceivedFrame)
{
    std::vector<uint8_t> frame = Bytes(kXfrDataFFFF02);
    ASSERT_EQ(Receive(frame), 0);
    // The data starts after the 16-byte header and the 4-byte length, at offset 20. Decoding hands
    // out a pointer into the frame, so a handler that needs the bytes later has to copy them
    // during the call.
    EXPECT_EQ(it.dataPointer, frame.data() + 20);
    EXPECT_EQ(it.dataBytes, (std::vector<uint8_t>{0xFF, 0xFF, 0x02}));
}

TEST_F(ITMessages, ReqXfrData_WithoutData_FailsInsteadOfReadingNull)
{
    CReqXfrData msg(&it);
    // A length without a data pointer. Unlike length 0, this cannot be encoded: the result is 0
    // and the buffer is marked as failed, though its 64 bytes would have been enough.
    msg.length = 4;
    std::vector<uint8_t> storage(64);
    CBitBuffer buffer(storage.data(), static_cast<uint32_t>(storage.size() * 8));
    EXPECT_EQ(msg.Encode(buffer), 0u);
    EXPECT_TRUE(buffer.Failed());
}

TEST_F(ITMessages, ReqXfrData_LargerThanTheSendBuffer_FailsAtOnce)
{
    std::vector<uint8_t> chunk(100, 0xAB);
    CReqXfrData msg(&it);
    msg.data = chunk.data();
    // The length must be compared with the room left in the buffer before copying starts. The
    // source has 100 bytes, so a loop that went on until the count ran out would read far past its
    // end and take billions of steps.
    msg.length = 0xFFFFFFFF; // never copied byte by byte
    std::vector<uint8_t> storage(128);
    CBitBuffer buffer(storage.data(), static_cast<uint32_t>(storage.size() * 8));
    EXPECT_EQ(msg.Encode(buffer), 0u);
    EXPECT_TRUE(buffer.Failed());
}

TEST_F(ITMessages, RequestsOfTheTransfer_GoldenFrames)
{
    CQryInfo query(&it);
    EXPECT_EQ(Hex(Encode(query)), Hex(Bytes(R"(
        00 00 00 12  // length 18
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 00  // id 0 (CQryInfo)
        9A 4E        // CRC
    )")));

    // Kind and area are 16 bits wide and the block number 32, so the frame is 16 + 2 + 2 + 4 + 2 =
    // 26 bytes.
    CReqErase erase(&it);
    erase.kind = kKindFlash;
    erase.area = 0;
    erase.block = 3;
    EXPECT_EQ(Hex(Encode(erase)), Hex(Bytes(R"(
        00 00 00 1A  // length 26
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 08  // id 8 (CReqErase)
        00 00        // kind 0 (flash)
        00 00        // area 0
        00 00 00 03  // block 3
        68 C7        // CRC
    )")));

    CReqXfrBegin begin(&it);
    begin.kind = kKindFlash;
    begin.area = 0;
    begin.address = 0x400;
    // 659848 is 0x000A1188, so it needs more than 16 bits and checks that the full 32-bit length
    // is sent.
    begin.length = 659848;
    EXPECT_EQ(Hex(Encode(begin)), Hex(Bytes(R"(
        00 00 00 1E  // length 30
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 02  // id 2 (CReqXfrBegin)
        00 00        // kind 0
        00 00        // area 0
        00 00 04 00  // address 0x400
        00 0A 11 88  // length 659848
        F7 6B        // CRC
    )")));
}

TEST_F(ITMessages, ReqChecksum_KindAndAreaAreEightBits)
{
    CReqChecksum msg(&it);
    // Here kind and area take one byte each, while CReqErase and CReqXfrBegin use two. The payload
    // is 1 + 1 + 4 + 4 = 10 bytes; sharing one encoding routine between these messages would break
    // the layout.
    msg.kind = kKindRam;
    msg.area = 0;
    msg.address = 0x400;
    msg.length = 0x100;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 1C  // length 28
        00 00 00 02  // protocol 2
        00 00 00 01  // version 1
        00 00 00 0C  // id 12 (CReqChecksum)
        01           // kind 1 (RAM)
        00           // area 0
        00 00 04 00  // address 0x400
        00 00 01 00  // length 0x100
        37 F1        // CRC
    )")));
}

const uint8_t kMemBytes[] = {0xAB, 0xCD};

// Used for encoding and then decoding. The further value sits between address and length, and the
// total is 16 + 2 + 2 + 4 + 4 + 4 + 2 + 2 = 36 bytes.
const char* const kMemWriteV1 = R"(
    00 00 00 24  // length 36
    00 00 00 02  // protocol 2
    00 00 00 01  // version 1
    00 00 00 10  // id 16 (CReqMemWrite)
    00 01        // kind 1
    00 00        // area 0
    20 00 00 00  // address
    CA FE F0 0D  // further value (version 1 and above)
    00 00 00 02  // length 2
    AB CD        // data
    E1 AA        // CRC
)";

TEST_F(ITMessages, ReqMemWrite_Version1_CarriesTheFurtherField)
{
    CReqMemWrite msg(&it);
    // The area is not set; the expected frame shows that it starts as 0.
    msg.kind = kKindRam;
    msg.address = 0x20000000;
    msg.value = 0xCAFEF00D;
    msg.length = sizeof(kMemBytes);
    msg.data = kMemBytes;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(kMemWriteV1)));

    // The same bytes go back through the port, so the decoder must also expect the further value
    // at version 1; otherwise it would take 0xCAFEF00D for the data length.
    std::vector<uint8_t> frame = Bytes(kMemWriteV1);
    ASSERT_EQ(Receive(frame), 0);
    EXPECT_EQ(it.memWriteValue, 0xCAFEF00Du);
    EXPECT_EQ(it.dataBytes, (std::vector<uint8_t>{0xAB, 0xCD}));
}

TEST_F(ITMessages, ReqMemWrite_Version0_LeavesTheFurtherFieldOut)
{
    // A port of its own keeps the version 0 probe apart from the fixture's probe, which is already
    // registered for the same protocol.
    CRecordingPort port0;
    CITProbe it0(port0, 0);
    CReqMemWrite msg(&it0);
    msg.kind = kKindRam;
    msg.address = 0x20000000;
    // Set on purpose although it must not be sent: at version 0 the encoder skips it without
    // failing, and the frame is four bytes shorter, 32 instead of 36.
    msg.value = 0xCAFEF00D;
    msg.length = sizeof(kMemBytes);
    msg.data = kMemBytes;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 20  // length 32
        00 00 00 02  // protocol 2
        00 00 00 00  // version 0
        00 00 00 10  // id 16 (CReqMemWrite)
        00 01        // kind 1
        00 00        // area 0
        20 00 00 00  // address
        00 00 00 02  // length 2
        AB CD        // data
        F9 30        // CRC
    )")));
}

TEST_F(ITMessages, AckMemDumpAndRpyChecksum_Decode)
{
    // The payload is a 16-bit result 7, a 32-bit length 3 and the three data bytes.
    std::vector<uint8_t> dump = CRecordingPort::Frame(2, 1, 15, {0x00, 0x07, 0, 0, 0, 3, 1, 2, 3});
    ASSERT_EQ(Receive(dump), 0);
    EXPECT_EQ(it.memDumpResult, 7u);
    // The result comes before the length here, so the data begins at 16 + 2 + 4 = 22, two bytes
    // later than in CReqXfrData.
    EXPECT_EQ(it.dataPointer, dump.data() + 22);
    EXPECT_EQ(it.dataBytes, (std::vector<uint8_t>{1, 2, 3}));

    // One byte, then a 32-bit checksum. This checksum is wider than the 16-bit one in CReqXfrEnd,
    // and four different bytes confirm that the highest comes first.
    std::vector<uint8_t> sum = CRecordingPort::Frame(2, 1, 13, {0x09, 0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(Receive(sum), 0);
    EXPECT_EQ(it.checksum.value, 0x09);
    EXPECT_EQ(it.checksum.checksum, 0x12345678u);
}

} // namespace
