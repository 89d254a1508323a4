// The USB frame format: encoding byte for byte, and the ordered checks of a
// received block.
#include <gtest/gtest.h>

#include <array>

#include "port/test_handler.h"
#include "support/recording_port.h"

using LumoTest::Bytes;
using LumoTest::CBytesMsg;
using LumoTest::CRecordingHandler;
using LumoTest::CRecordingPort;
using Tarn::Port::CBitBuffer;

namespace {

// The Ctrl version query: protocol 7, version 0, id 0, no payload.
const std::vector<uint8_t> kQryVersion = Bytes(R"(
    00 00 00 12  // frame length 18
    00 00 00 07  // protocol number 7 (Ctrl)
    00 00 00 00  // protocol version 0
    00 00 00 00  // message id 0
    47 D3        // CRC-16
)");

// Gives each test a fresh port with one recording handler filed as protocol 7, version 0. The
// handler takes the port's address, so it is declared after the port and destroyed before it.
class PortFrame : public ::testing::Test {
protected:
    CRecordingPort port;
    CRecordingHandler ctrl{&port, 7, 0};
    void SetUp() override { port.Register(&ctrl); }
};

} // namespace

TEST_F(PortFrame, Encode_MessageWithoutPayloadIsThe18ByteQryVersion)
{
    std::array<uint8_t, 64> storage{};
    CBitBuffer buffer(storage.data(), storage.size() * 8);
    buffer.SetPos(200); // anywhere: the frame is written from byte 0
    CBytesMsg msg(&ctrl, 0);
    // 18 is 16 header bytes plus 2 CRC bytes. Encoding leaves the position at the end of the
    // frame, counted in bits: 144.
    EXPECT_EQ(msg.Encode(buffer), 18u);
    EXPECT_EQ(buffer.GetPos(), 18u * 8);
    EXPECT_EQ(std::vector<uint8_t>(storage.begin(), storage.begin() + 18), kQryVersion);
    EXPECT_EQ(ctrl.Send(buffer), 0);
    // One send of exactly the 18 encoded bytes, not of the whole 64-byte storage.
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0], kQryVersion);
}

TEST_F(PortFrame, Encode_PayloadBetweenHeaderAndCrcLengthFilledIn)
{
    std::array<uint8_t, 64> storage{};
    CBitBuffer buffer(storage.data(), storage.size() * 8);
    CBytesMsg msg(&ctrl, 5, {0xDE, 0xAD});
    // 16 header bytes + 2 payload bytes + 2 CRC bytes = 20.
    EXPECT_EQ(msg.Encode(buffer), 20u);
    EXPECT_EQ(std::vector<uint8_t>(storage.begin(), storage.begin() + 20),
              CRecordingPort::Frame(7, 0, 5, {0xDE, 0xAD}));
}

TEST_F(PortFrame, Encode_PayloadTooLargeForBufferIsRefusedBySend)
{
    // The frame needs 16 + 8 + 2 = 26 bytes, six more than this storage holds.
    std::array<uint8_t, 20> storage{};
    CBitBuffer buffer(storage.data(), storage.size() * 8);
    CBytesMsg msg(&ctrl, 1, std::vector<uint8_t>(8, 0xAB));
    msg.Encode(buffer);
    // The failure stays recorded in the buffer, which is how it is still known when Send is
    // called.
    EXPECT_TRUE(buffer.Failed());
    EXPECT_EQ(ctrl.Send(buffer), -1);
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(PortFrame, Receive_QryVersionReachesCtrlWithPayloadLength0)
{
    EXPECT_EQ(port.Receive(kQryVersion), 0);
    ASSERT_EQ(ctrl.headers.size(), 1u);
    EXPECT_EQ(ctrl.headers[0].protocol, 7u);
    EXPECT_EQ(ctrl.headers[0].version, 0u);
    EXPECT_EQ(ctrl.headers[0].id, 0u);
    EXPECT_EQ(ctrl.headers[0].payloadLength, 0u);
    // Positions are in bits: the handler gets the buffer standing at bit 128, just past the
    // 16-byte header.
    EXPECT_EQ(ctrl.payloadStart[0], 16u * 8);
}

TEST_F(PortFrame, Receive_DecodeReturnsFrameLengthAndHeader)
{
    // Decodes inside the callback, where the received buffer is at hand, and keeps the results for
    // the checks after Receive returns.
    struct Decoding : CRecordingHandler {
        using CRecordingHandler::CRecordingHandler;
        void OnMessage(CBitBuffer& buffer, const Tarn::Port::FrameHeader&) override
        {
            // Built with three payload bytes, the same size as the payload in the frame below.
            CBytesMsg msg(this, 9, std::vector<uint8_t>(3));
            consumed = msg.Decode(buffer);
            header = msg.DecodedHeader();
            crc = msg.DecodedTrailer();
        }
        uint32_t consumed = 0;
        uint16_t crc = 0;
        Tarn::Port::FrameHeader header;
    } it(&port, 2, 1);
    port.Register(&it);
    const auto frame = CRecordingPort::Frame(2, 1, 9, {1, 2, 3});
    EXPECT_EQ(port.Receive(frame), 0);
    // Decode counts the whole frame, not just the payload: 16 + 3 + 2 = 21 bytes.
    EXPECT_EQ(it.consumed, frame.size());
    EXPECT_EQ(it.header.id, 9u);
    EXPECT_EQ(it.header.payloadLength, 3u);
    // The CRC follows 16 header and 3 payload bytes, so it sits at bytes 19 and 20, high byte
    // first.
    EXPECT_EQ(it.crc, (frame[19] << 8) | frame[20]);
}

TEST_F(PortFrame, Receive_AnyBitFlippedInBytes4To17IsCrcError)
{
    // Starts at byte 4 because a flip in the length field, bytes 0 to 3, is a size error (3)
    // before the CRC is looked at. The last two bytes are the CRC itself.
    for (size_t byte = 4; byte < kQryVersion.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto frame = kQryVersion;
            frame[byte] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_EQ(port.Receive(frame), 2) << "byte " << byte << " bit " << bit;
        }
    }
    EXPECT_TRUE(ctrl.headers.empty());
}

TEST_F(PortFrame, Receive_ChecksRunInOrder)
{
    struct Case { const char* name; std::vector<uint8_t> frame; int32_t kind; };
    auto lengthWrong = kQryVersion;
    lengthWrong[3] = 19; // CRC also wrong now: the length check comes first
    // 15 is the first number past the slots 0 to 14. The frame is otherwise valid, so only the
    // protocol check can refuse it.
    auto proto15 = CRecordingPort::Frame(15, 0, 0, {});
    auto proto15BadCrc = proto15;
    // With both faults present the result is 2, not 4: the CRC is checked before the protocol
    // number.
    proto15BadCrc.back() ^= 1;
    auto longer = kQryVersion;
    longer.push_back(0); // one byte more than the length field says
    auto hugeLength = kQryVersion;
    // The big-endian length becomes 0xFF000012, which would be negative as a signed 32-bit number.
    hugeLength[0] = 0xFF;
    const Case cases[] = {
        {"empty", {}, 3},
        {"17 bytes", std::vector<uint8_t>(kQryVersion.begin(), kQryVersion.end() - 1), 3},
        {"3 bytes", {0x00, 0x00, 0x00}, 3},
        {"length field 19", lengthWrong, 3},
        {"one byte more than length", longer, 3},
        {"length field huge", hugeLength, 3},
        {"protocol 15, good CRC", proto15, 4},
        {"protocol 15, bad CRC", proto15BadCrc, 2},
        {"protocol 0xFFFFFFFF", CRecordingPort::Frame(0xFFFFFFFF, 0, 0, {}), 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(port.Receive(c.frame), c.kind) << c.name;
    EXPECT_TRUE(ctrl.headers.empty());
}

TEST_F(PortFrame, Receive_FrameForEmptySlotGoesToPlaceholder)
{
    // Protocol 3 has a slot but no handler. That counts as received (0), unlike number 15, which
    // has no slot and gives 4.
    EXPECT_EQ(port.Receive(CRecordingPort::Frame(3, 0, 1, {1, 2})), 0);
    EXPECT_TRUE(ctrl.headers.empty());
}
