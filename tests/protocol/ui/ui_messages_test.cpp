// UI messages and CUIBase: the bytes on the wire, checked against the frame
// layouts written out here field by field; every id reaches its own handler
// operation and no other; wrong versions, unknown ids and payloads that do
// not hold their message reach none.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "protocol/ui/ui_base.h"
#include "support/recording_port.h"
#include "support/trace_capture.h"

namespace {

using namespace Tarn::Protocol::UI;
using LumoTest::Bytes;
using LumoTest::CRecordingPort;
using LumoTest::Hex;
using Tarn::Port::CBitBuffer;
using Tarn::Port::CMsgBase;

// Records the name of every handler operation called and keeps the last
// CRpyInfo and CReqText.
class CUIRecorder : public CUIBase {
public:
    // The base gets the port's address and the body then files the recorder with that port, so the
    // port must be constructed first. Without the registration, frames passed to Receive would not
    // reach this recorder.
    explicit CUIRecorder(CRecordingPort& port) : CUIBase(&port) { port.Register(this); }

    void OnReqProgress(const CReqProgress&) override { calls.push_back("OnReqProgress"); }
    void OnReqText(const CReqText& msg) override
    {
        calls.push_back("OnReqText");
        text = msg;
    }
    void OnQryInfo(const CQryInfo&) override { calls.push_back("OnQryInfo"); }
    void OnReqEnd(const CReqEnd&) override { calls.push_back("OnReqEnd"); }
    void OnReqBegin(const CReqBegin&) override { calls.push_back("OnReqBegin"); }
    void OnRpyInfo(const CRpyInfo& msg) override
    {
        calls.push_back("OnRpyInfo");
        info = msg;
    }
    void OnAckEnd(const CAckEnd&) override { calls.push_back("OnAckEnd"); }
    void OnAckBegin(const CAckBegin&) override { calls.push_back("OnAckBegin"); }

    std::vector<std::string> calls;
    // The kept messages are made without a handler: they serve as storage that a handler operation
    // assigns to and a test then reads.
    CRpyInfo info{nullptr};
    CReqText text{nullptr};
};

using LumoTest::CTraceCapture;

// Builds a CRpyInfo payload: the result as four bytes, high byte first, the count byte, then three
// bytes per entry. The count and the number of entries are separate arguments so that a test can
// announce more than it delivers: (0, 2, 1) gives 5 + 3 = 8 bytes with a count of 2.
std::vector<uint8_t> RpyInfoPayload(uint32_t result, uint8_t count, size_t entries)
{
    std::vector<uint8_t> p = {static_cast<uint8_t>(result >> 24), static_cast<uint8_t>(result >> 16),
                              static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result), count};
    for (size_t i = 0; i < entries; ++i) {
        // The three bytes follow different rules so that swapped fields or shifted entries show
        // up: entry 4 is 1, 5, 4.
        p.push_back(static_cast<uint8_t>(i % 3)); // kind
        p.push_back(static_cast<uint8_t>(i + 1)); // lines
        p.push_back(static_cast<uint8_t>(i));     // third value
    }
    return p;
}

class UIMessages : public ::testing::Test {
protected:
    // Encodes into a buffer larger than the message needs and returns just the bytes written. The
    // capacity must hold the whole frame, or the check of Failed() reports it.
    static std::vector<uint8_t> Encode(CMsgBase& msg, size_t capacity = 256)
    {
        std::vector<uint8_t> storage(capacity);
        // The buffer is measured in bits: 256 bytes become 2048.
        CBitBuffer buffer(storage.data(), static_cast<uint32_t>(capacity * 8));
        const uint32_t length = msg.Encode(buffer);
        EXPECT_FALSE(buffer.Failed());
        // Encode returns bytes while the position counts bits, so an 18-byte frame must leave the
        // position at 144. A mismatch means that the reported length is not what was written.
        EXPECT_EQ(length * 8, buffer.GetPos());
        // Cuts off the unused tail, which would otherwise turn up as extra zeros in the comparison
        // of whole frames.
        storage.resize(length);
        return storage;
    }

    // The port stands before the recorder because members are constructed in this order and
    // destroyed in reverse: the recorder registers with the port while being built.
    CRecordingPort port;
    CUIRecorder ui{port};
};

// Eight characters more than the 32 that a text may carry; the cut falls after the '5' (26 letters
// and 6 digits).
const char* const kText40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// The expected length 57 is 16 bytes of header, 7 of position and text length, 32 of text and 2 of
// CRC. The length field must hold 32, not 40, or a receiver would look for text that is not there.
TEST_F(UIMessages, ReqText_FortyCharacters_GoOutAsTheFirst32)
{
    CReqText msg(&ui);
    msg.SetText(kText40);
    EXPECT_EQ(msg.Text(), std::string(kText40, 32));
    EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(R"(
        00 00 00 39  // length 57
        00 00 00 06  // protocol 6 (UI)
        00 00 00 01  // version 1
        00 00 00 06  // id 6 (CReqText)
        00           // display 0
        00           // line 0
        00           // column 0
        00 00 00 20  // text length 32
        41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  // "ABCDEFGHIJKLMNOP"
        51 52 53 54 55 56 57 58 59 5A 30 31 32 33 34 35  // "QRSTUVWXYZ012345"
        D2 AE        // CRC
    )")));
}

// The sender here does not keep to the limit: all 40 characters are present and announced. The
// message must still be delivered, with its text cut to 32, instead of being dropped.
TEST_F(UIMessages, ReqText_FortyCharacterFrame_DecodesTo32)
{
    std::vector<uint8_t> payload(7 + 40);
    const uint8_t head[] = {0, 1, 0, 0, 0, 0, 40}; // display 0, line 1, column 0, length 40
    std::copy(std::begin(head), std::end(head), payload.begin());
    std::copy(kText40, kText40 + 40, payload.begin() + 7);
    ASSERT_EQ(port.Receive(CRecordingPort::Frame(6, 1, 6, payload)), 0);
    ASSERT_EQ(ui.calls, std::vector<std::string>{"OnReqText"});
    EXPECT_EQ(ui.text.Text(), std::string(kText40, 32));
    // Line is the one position byte that is not zero, so reading it from a neighbouring byte would
    // fail here.
    EXPECT_EQ(ui.text.line, 1u);
}

TEST_F(UIMessages, ReqText_TextFieldWithoutTerminator_EncodesAtMost32)
{
    CReqText msg(&ui);
    // With no zero byte left in the field, a length found by searching for a terminator would run
    // past its end. The limit of 32 has to stop it.
    msg.text.fill('x'); // every byte, the last one included
    const std::vector<uint8_t> frame = Encode(msg);
    EXPECT_EQ(frame.size(), 16u + 7 + 32 + 2);
}

TEST_F(UIMessages, RequestsOfTheClient_GoldenFrames)
{
    CQryInfo query(&ui);
    EXPECT_EQ(Hex(Encode(query)), Hex(Bytes(R"(
        00 00 00 12  // length 18
        00 00 00 06  // protocol 6
        00 00 00 01  // version 1
        00 00 00 04  // id 4 (CQryInfo)
        46 25        // CRC
    )")));
    CReqBegin begin(&ui);
    EXPECT_EQ(Hex(Encode(begin)), Hex(Bytes(R"(
        00 00 00 12  // length 18
        00 00 00 06  // protocol 6
        00 00 00 01  // version 1
        00 00 00 00  // id 0 (CReqBegin)
        06 A1        // CRC
    )")));
    CReqEnd end(&ui);
    EXPECT_EQ(Hex(Encode(end)), Hex(Bytes(R"(
        00 00 00 12  // length 18
        00 00 00 06  // protocol 6
        00 00 00 01  // version 1
        00 00 00 02  // id 2 (CReqEnd)
        26 E3        // CRC
    )")));
    CReqProgress progress(&ui);
    progress.display = 0;
    progress.line = 1;
    progress.column = 0;
    progress.value = 42;
    EXPECT_EQ(Hex(Encode(progress)), Hex(Bytes(R"(
        00 00 00 16  // length 22
        00 00 00 06  // protocol 6
        00 00 00 01  // version 1
        00 00 00 07  // id 7 (CReqProgress)
        00           // display 0
        01           // line 1
        00           // column 0
        2A           // value 42
        3B 71        // CRC
    )")));
}

// A fresh reply must not read as success: the client takes result 0 as agreement and other
// results, such as 1, as refusal. A reply whose result was left unset therefore counts as refused.
TEST_F(UIMessages, FreshReplies_HoldResultOne)
{
    EXPECT_EQ(CAckBegin(&ui).result, 1u);
    EXPECT_EQ(CAckEnd(&ui).result, 1u);
    CRpyInfo info(&ui);
    EXPECT_EQ(info.result, 1u);
    EXPECT_EQ(info.count, 0u);
}

// All twelve entries are present, so the count is truthful and the frame valid: 16 + 5 + 12 * 3 +
// 2 = 59 bytes. The decoder must lower the count to 8 along with the entries, because users of the
// message index the table by it.
TEST_F(UIMessages, RpyInfo_Count12With12Entries_DecodesTo8Displays)
{
    const std::vector<uint8_t> frame = Bytes(R"(
        00 00 00 3B  // length 59
        00 00 00 06  // protocol 6
        00 00 00 01  // version 1
        00 00 00 05  // id 5 (CRpyInfo)
        00 00 00 00  // result 0
        0C           // count 12
        00 01 00     // display 0: kind 0, lines 1, third value 0
        01 02 01     // display 1
        02 03 02     // display 2
        00 04 03     // display 3
        01 05 04     // display 4
        02 06 05     // display 5
        00 07 06     // display 6
        01 08 07     // display 7
        02 09 08     // entry 8: beyond the table, ignored
        00 0A 09     // entry 9
        01 0B 0A     // entry 10
        02 0C 0B     // entry 11
        90 28        // CRC
    )");
    ASSERT_EQ(port.Receive(frame), 0);
    ASSERT_EQ(ui.calls, std::vector<std::string>{"OnRpyInfo"});
    EXPECT_EQ(ui.info.result, 0u);
    EXPECT_EQ(ui.info.count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ui.info.displays[i].kind, i % 3) << i;
        EXPECT_EQ(ui.info.displays[i].lines, i + 1) << i;
        EXPECT_EQ(ui.info.displays[i].value, i) << i;
    }
}

TEST_F(UIMessages, RpyInfo_EncodesAtMostEightEntries)
{
    CRpyInfo msg(&ui);
    msg.result = 0;
    msg.count = 12;
    const std::vector<uint8_t> frame = Encode(msg);
    EXPECT_EQ(frame.size(), 16u + 5 + 8 * 3 + 2);
    // Byte 20 is the count: it follows the 16 header bytes and the 4 bytes of the result.
    EXPECT_EQ(frame[20], 12); // the count travels as given
}

struct SCase {
    uint32_t id;
    std::vector<uint8_t> payload; // the smallest payload that holds the message
    const char* operation;
};

// One row per id from 0 to 7. The payloads must stay minimal, because
// PayloadOneByteShort_IsDropped removes the last byte of each and expects that to break the
// message. For id 6 this leaves a text length of 2 with one character.
const std::vector<SCase> kCases = {
    {0, {}, "OnReqBegin"},
    {1, {0, 0, 0, 0}, "OnAckBegin"},
    {2, {}, "OnReqEnd"},
    {3, {0, 0, 0, 0}, "OnAckEnd"},
    {4, {}, "OnQryInfo"},
    {5, RpyInfoPayload(0, 1, 1), "OnRpyInfo"},
    {6, {0, 0, 0, 0, 0, 0, 2, 'h', 'i'}, "OnReqText"},
    {7, {0, 0, 0, 50}, "OnReqProgress"},
};

TEST_F(UIMessages, EveryId_ReachesItsOwnOperationOnly)
{
    for (const SCase& c : kCases) {
        ui.calls.clear();
        EXPECT_EQ(port.Receive(CRecordingPort::Frame(6, 1, c.id, c.payload)), 0);
        // Comparing the whole list checks both that the right operation ran once and that no other
        // ran.
        EXPECT_EQ(ui.calls, std::vector<std::string>{c.operation}) << "id " << c.id;
    }
}

TEST_F(UIMessages, VersionOtherThanOne_ReachesNone)
{
    for (uint32_t version : {0u, 2u, 0xFFFFFFFFu})
        for (const SCase& c : kCases)
            port.Receive(CRecordingPort::Frame(6, version, c.id, c.payload));
    EXPECT_TRUE(ui.calls.empty());
}

TEST_F(UIMessages, IdsAboveSeven_ReachNone)
{
    // The first id past the table, two more in the range of one byte, and the largest value.
    // Receive still returns 0: an unknown id is passed over, not reported as an error.
    for (uint32_t id : {8u, 9u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(port.Receive(CRecordingPort::Frame(6, 1, id, {0, 0, 0, 0})), 0);
    EXPECT_TRUE(ui.calls.empty());
}

TEST_F(UIMessages, PayloadOneByteShort_IsDropped)
{
    for (const SCase& c : kCases) {
        // Ids 0, 2 and 4 have no payload, so there is no byte to take away.
        if (c.payload.empty())
            continue;
        std::vector<uint8_t> shortPayload(c.payload.begin(), c.payload.end() - 1);
        port.Receive(CRecordingPort::Frame(6, 1, c.id, shortPayload));
        EXPECT_TRUE(ui.calls.empty()) << "id " << c.id;
    }
}

struct SBadCase {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> payload;
};

// The announced length and the number of characters present are independent: (5, 4) gives 7 + 4 =
// 11 bytes that claim a fifth character.
std::vector<uint8_t> TextPayload(uint32_t length, size_t present)
{
    std::vector<uint8_t> p = {0, 0, 0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    p.insert(p.end(), present, 'x');
    return p;
}

// Each row announces more than it holds. Length 40 with 32 present and count 12 with eight entries
// would fill the table or text completely, yet must be dropped: the check uses the announced
// number, not the limited one. Length 0xFFFFFFFF catches a 32-bit sum that wraps, as 7 +
// 0xFFFFFFFF would give 6 and seem to fit.
const std::vector<SBadCase> kOversized = {
    {"CReqText length one past the payload", 6, TextPayload(5, 4)},
    {"CReqText length 40, 32 present", 6, TextPayload(40, 32)},
    {"CReqText length 0xFFFFFFFF", 6, TextPayload(0xFFFFFFFF, 40)},
    {"CRpyInfo count 2, one entry", 5, RpyInfoPayload(0, 2, 1)},
    {"CRpyInfo count 12, eight entries", 5, RpyInfoPayload(0, 12, 8)},
    {"CRpyInfo count 255, nothing after it", 5, RpyInfoPayload(0, 255, 0)},
};

TEST_F(UIMessages, LengthOrCountPastThePayload_IsDroppedAndTraced)
{
    for (const SBadCase& c : kOversized) {
        // A new capture for each row, so that the count of one line below refers to this frame
        // alone.
        CTraceCapture trace("lumo.protocol");
        port.Receive(CRecordingPort::Frame(6, 1, c.id, c.payload));
        EXPECT_TRUE(ui.calls.empty()) << c.name;
        ASSERT_EQ(trace.lines.size(), 1u) << c.name;
        EXPECT_NE(trace.lines[0].find("dropped"), std::string::npos) << trace.lines[0];
    }
}

TEST_F(UIMessages, ProtocolNumberIsSix)
{
    EXPECT_EQ(ui.ProtocolNumber(), 6u);
    EXPECT_EQ(ui.GetVersion(), 1);
}

} // namespace
