// Ctrl messages: the bytes on the wire, checked against the frame layouts
// written out here field by field, and decoding of received frames.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/ctrl/ctrl_base.h"
#include "support/recording_port.h"

namespace {

using namespace Tarn::Protocol::Ctrl;
using LumoTest::Bytes;
using LumoTest::CRecordingPort;
using LumoTest::Hex;
using Tarn::Port::CBitBuffer;
using Tarn::Port::CMsgBase;

// A Ctrl handler that keeps the last CRpyProtocol it received.
class CCtrlProbe : public CCtrlBase {
public:
    // Once registered, the probe gets its messages through port.Receive, so the decoding tests
    // pass through the port and the dispatcher as well as Decode.
    explicit CCtrlProbe(CRecordingPort& port) : CCtrlBase(&port) { port.Register(this); }

    void OnReqSetSerial(const CReqSetSerial&) override {}
    void OnQryVersionSpec(const CQryVersionSpec&) override {}
    void OnReqBoot(const CReqBoot&) override {}
    void OnReqReboot(const CReqReboot& msg) override { rebootMode = msg.mode; }
    void OnQryProtocol(const CQryProtocol&) override {}
    void OnQryVersion(const CQryVersion&) override {}
    void OnAckSetSerial(const CAckSetSerial&) override {}
    void OnRpyVersionSpec(const CRpyVersionSpec&) override {}
    void OnRpyProtocol(const CRpyProtocol& msg) override
    {
        ++protocolReplies;
        // Copies the message so that a test can look at it after Receive has returned.
        protocols = msg;
    }
    void OnRpyVersion(const CRpyVersion& msg) override { version = msg; }

    // Tells a reply that lists nothing from no reply at all: both leave the support flags unset,
    // but just the first raises this count.
    int protocolReplies = 0;
    // Built without a handler, since it is just a place to assign the received message to.
    CRpyProtocol protocols{nullptr};
    CRpyVersion version{nullptr};
    // The mode is one byte on the wire, so this starting value cannot come from a decoded frame.
    uint32_t rebootMode = 0xDEAD;
};

class CtrlMessages : public ::testing::Test {
protected:
    // Encodes `msg` into a buffer of `capacity` bytes; returns the frame and
    // checks that Encode reported its length.
    std::vector<uint8_t> Encode(CMsgBase& msg, size_t capacity = 256)
    {
        std::vector<uint8_t> storage(capacity);
        CBitBuffer buffer(storage.data(), static_cast<uint32_t>(capacity * 8));
        // Encode returns bytes while the buffer position is in bits, hence the factor 8 in the
        // check below. The unused end of the storage is then cut off, so the comparison sees the
        // frame alone.
        const uint32_t length = msg.Encode(buffer);
        EXPECT_FALSE(buffer.Failed());
        EXPECT_EQ(length * 8, buffer.GetPos());
        storage.resize(length);
        return storage;
    }

    // Declared before ctrl, whose constructor uses it.
    CRecordingPort port;
    CCtrlProbe ctrl{port};
};

TEST_F(CtrlMessages, QryVersion_Is18ByteFrame)
{
    // This is the smallest frame: four 32-bit header fields and a 16-bit CRC, 16 + 2 = 18 bytes.
    // The length field counts itself and the CRC.
    CQryVersion msg(&ctrl);
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 12  // length 18
        00 00 00 07  // protocol 7 (Ctrl)
        00 00 00 00  // version 0
        00 00 00 00  // id 0 (CQryVersion)
        47 D3        // CRC
    )")));
}

TEST_F(CtrlMessages, QryProtocolAndQryVersionSpec_GoldenFrames)
{
    CQryProtocol protocol(&ctrl);
    EXPECT_EQ(Hex(Encode(protocol)), Hex(Bytes(R"(
        00 00 00 12  // length 18
        00 00 00 07  // protocol 7
        00 00 00 00  // version 0
        00 00 00 02  // id 2 (CQryProtocol)
        67 91        // CRC
    )")));

    // One selector byte between header and CRC raises the length from 18 to 19.
    CQryVersionSpec spec(&ctrl);
    spec.selector = kSelectorBoot;
    EXPECT_EQ(Hex(Encode(spec)), Hex(Bytes(R"(
        00 00 00 13  // length 19
        00 00 00 07  // protocol 7
        00 00 00 00  // version 0
        00 00 00 06  // id 6 (CQryVersionSpec)
        04           // selector 4 (boot software)
        7A 60        // CRC
    )")));
}

// Used for both encoding and decoding, so the two directions are held to the same layout. The
// bytes inside each multi-byte value differ, which makes a swapped byte order visible. The length
// is 16 + 14 + 2 = 32.
const char* const kRpyVersionFrame = R"(
    00 00 00 20  // length 32
    00 00 00 07  // protocol 7
    00 00 00 00  // version 0
    00 00 00 01  // id 1 (CRpyVersion)
    01           // value1
    02           // value2
    03 04        // value3
    04           // mode 4 (update mode)
    05           // value5
    06 07        // value6
    08 09        // value7
    0A 0B 0C 0D  // value8
    6C 86        // CRC
)";

TEST_F(CtrlMessages, RpyVersion_Is32ByteFrameFieldByField)
{
    CRpyVersion msg(&ctrl);
    msg.value1 = 0x01;
    msg.value2 = 0x02;
    msg.value3 = 0x0304;
    msg.mode = kModeUpdate;
    msg.value5 = 0x05;
    msg.value6 = 0x0607;
    msg.value7 = 0x0809;
    msg.value8 = 0x0A0B0C0D;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(kRpyVersionFrame)));
}

TEST_F(CtrlMessages, RpyVersion_DecodesEveryField)
{
    // Stops here if the port refuses the frame, as ctrl.version would then still hold its starting
    // values.
    ASSERT_EQ(port.Receive(Bytes(kRpyVersionFrame)), 0);
    const CRpyVersion& got = ctrl.version;
    EXPECT_EQ(got.value1, 0x01);
    EXPECT_EQ(got.value2, 0x02);
    EXPECT_EQ(got.value3, 0x0304);
    EXPECT_EQ(got.mode, kModeUpdate);
    EXPECT_EQ(got.value5, 0x05u);
    EXPECT_EQ(got.value6, 0x0607);
    EXPECT_EQ(got.value7, 0x0809);
    EXPECT_EQ(got.value8, 0x0A0B0C0Du);
}

const char* const kRpyProtocol2And6 = R"(
    00 00 00 17  // length 23
    00 00 00 07  // protocol 7
    00 00 00 00  // version 0
    00 00 00 03  // id 3 (CRpyProtocol)
    02           // count 2
    02 01        // protocol 2 (IT), version 1
    06 01        // protocol 6 (UI), version 1
    AF 49        // CRC
)";

TEST_F(CtrlMessages, RpyProtocol_Listing2And6_DecodesAndEncodesBackInAscendingOrder)
{
    ASSERT_EQ(port.Receive(Bytes(kRpyProtocol2And6)), 0);
    ASSERT_EQ(ctrl.protocolReplies, 1);
    const CRpyProtocol& got = ctrl.protocols;
    // Runs past the last slot, 14, on purpose: numbers without a slot must answer false instead of
    // reading outside the table.
    for (uint32_t n = 0; n < 20; ++n)
        EXPECT_EQ(got.IsSupported(n), n == 2 || n == 6) << "protocol " << n;
    EXPECT_EQ(got.GetVersion(6), 1u);
    EXPECT_EQ(got.GetVersion(2), 1u);

    // A copy is needed because Encode takes a non-const reference and got is const.
    CRpyProtocol again = got;
    EXPECT_EQ(Hex(Encode(again)), Hex(Bytes(kRpyProtocol2And6)));
}

TEST_F(CtrlMessages, RpyProtocol_SetInDescendingOrder_GoesOutAscending)
{
    CRpyProtocol msg(&ctrl);
    // The order of these calls is lost, because the encoder goes through the slots by protocol
    // number. The ignored 15 must not be counted either: the expected frame says count 2.
    msg.SetSupported(6, 1);
    msg.SetSupported(2, 1);
    msg.SetSupported(15, 1); // no such slot: ignored
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(kRpyProtocol2And6)));
}

TEST_F(CtrlMessages, RpyProtocol_CountZero_LeavesEveryProtocolUnsupported)
{
    // A count of 0 is a complete message, not a short one, so it is still dispatched; the reply
    // count proves that before the flags are checked.
    ASSERT_EQ(port.Receive(CRecordingPort::Frame(7, 0, 3, {0x00})), 0);
    ASSERT_EQ(ctrl.protocolReplies, 1);
    for (uint32_t n = 0; n < 15; ++n)
        EXPECT_FALSE(ctrl.protocols.IsSupported(n));
}

TEST_F(CtrlMessages, RpyProtocol_Numbers15And200_AreReadAndIgnored)
{
    // Three pairs: 15, 200 and 2, each with version 1. The usable pair comes last, so it is found
    // only if the bytes of the ignored pairs were consumed and the reader stayed in step.
    ASSERT_EQ(port.Receive(CRecordingPort::Frame(7, 0, 3, {0x03, 15, 1, 200, 1, 2, 1})), 0);
    ASSERT_EQ(ctrl.protocolReplies, 1);
    for (uint32_t n = 0; n < 15; ++n)
        EXPECT_EQ(ctrl.protocols.IsSupported(n), n == 2) << "protocol " << n;
    EXPECT_FALSE(ctrl.protocols.IsSupported(15));
    EXPECT_FALSE(ctrl.protocols.IsSupported(200));
    // A number without a slot gives version 0, the same as a real version 0, so ask IsSupported to
    // tell them apart.
    EXPECT_EQ(ctrl.protocols.GetVersion(200), 0u);
}

TEST_F(CtrlMessages, RpyProtocol_DecodeClearsFlagsButKeepsVersions)
{
    CRpyProtocol msg(&ctrl);
    // Leaves an old entry in the message before it is decoded into. The frame below names protocol
    // 2 alone, so flag 4 must go while its version 9 remains. A caller reusing a message has to
    // check IsSupported before trusting GetVersion.
    msg.SetSupported(4, 9);
    std::vector<uint8_t> frame = CRecordingPort::Frame(7, 0, 3, {0x01, 2, 1});
    CBitBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    // Decode starts at the payload, so the 16 header bytes are skipped by hand. Its result still
    // covers the whole frame: 16 + 3 + 2 = 21.
    buffer.SetPos(16 * 8);
    EXPECT_EQ(msg.Decode(buffer), frame.size());
    EXPECT_FALSE(msg.IsSupported(4));
    EXPECT_EQ(msg.GetVersion(4), 9u);
    EXPECT_TRUE(msg.IsSupported(2));
}

TEST_F(CtrlMessages, ReqReboot_Mode0x84_GoesOutAs0x04)
{
    CReqReboot msg(&ctrl);
    // The encoder sends the low seven bits: binary 1000 0100 goes out as 0000 0100.
    msg.mode = 0x84;
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 13  // length 19
        00 00 00 07  // protocol 7
        00 00 00 00  // version 0
        00 00 00 04  // id 4 (CReqReboot)
        04           // mode 0x84 & 0x7F
        1C 02        // CRC
    )")));
}

TEST_F(CtrlMessages, ReqReboot_DecoderReadsAllEightBits)
{
    // Decoding does not mask as encoding does, so a mode above 0x7F does not survive a round trip
    // through Encode but is seen unchanged when a peer sends it.
    ASSERT_EQ(port.Receive(CRecordingPort::Frame(7, 0, 4, {0x84})), 0);
    EXPECT_EQ(ctrl.rebootMode, 0x84u);
}

TEST_F(CtrlMessages, FreshRpyVersionSpec_ReadsAsNoVersion)
{
    // No field is set here, so the expected payload bytes are the constructor's starting values.
    // Changing those defaults changes what an unfilled reply says on the wire.
    CRpyVersionSpec msg(&ctrl);
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 17  // length 23
        00 00 00 07  // protocol 7
        00 00 00 00  // version 0
        00 00 00 07  // id 7 (CRpyVersionSpec)
        03           // selector 3 (no version)
        FF FF        // version
        FF FF        // build
        FA A9        // CRC
    )")));
}

TEST_F(CtrlMessages, AckSetSerial_StartsWithResultZero)
{
    CAckSetSerial msg(&ctrl);
    EXPECT_EQ(msg.result, 0u);
}

TEST_F(CtrlMessages, Encode_BufferTooSmall_ReturnsZeroAndFailsBuffer)
{
    CRpyVersion msg(&ctrl);
    // The message needs 32 bytes. Twenty hold the header and the first four payload bytes, so the
    // failure comes in the middle of the payload and a partial frame must not be reported as a
    // length.
    std::vector<uint8_t> storage(20);
    CBitBuffer buffer(storage.data(), static_cast<uint32_t>(storage.size() * 8));
    EXPECT_EQ(msg.Encode(buffer), 0u);
    EXPECT_TRUE(buffer.Failed());
}

} // namespace
