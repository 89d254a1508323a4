// CITBase: every id reaches its own handler operation and no other; wrong
// versions, unknown ids and payloads that do not hold their message reach
// none, and a dropped payload is traced.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "protocol/it/it_base.h"
#include "support/recording_port.h"
#include "support/bytes.h"
#include "support/trace_capture.h"

namespace {

using namespace Tarn::Protocol::IT;
using LumoTest::CRecordingPort;

// Records the name of every handler operation called.
class CITRecorder : public CITBase {
public:
    // Passes the version on to the base, which uses it as its own; the last test in this suite
    // reads it back as 1.
    explicit CITRecorder(CRecordingPort& port) : CITBase(&port, kProtocolVersion) { port.Register(this); }

    // Even ids carry requests and queries, odd ids their answers, and one recorder takes both
    // directions. A real peer would expect just one of them.
    void OnReqUpdRefChecksum(const CReqUpdRefChecksum&) override { calls.push_back("OnReqUpdRefChecksum"); }
    void OnReqChecksum(const CReqChecksum&) override { calls.push_back("OnReqChecksum"); }
    void OnReqMemWrite(const CReqMemWrite&) override { calls.push_back("OnReqMemWrite"); }
    void OnReqMemDump(const CReqMemDump&) override { calls.push_back("OnReqMemDump"); }
    void OnReqReset(const CReqReset&) override { calls.push_back("OnReqReset"); }
    void OnReqErase(const CReqErase&) override { calls.push_back("OnReqErase"); }
    void OnReqXfrEnd(const CReqXfrEnd&) override { calls.push_back("OnReqXfrEnd"); }
    void OnReqXfrData(const CReqXfrData&) override { calls.push_back("OnReqXfrData"); }
    void OnReqXfrBegin(const CReqXfrBegin&) override { calls.push_back("OnReqXfrBegin"); }
    void OnQryInfo(const CQryInfo&) override { calls.push_back("OnQryInfo"); }
    void OnAckUpdRefChecksum(const CAckUpdRefChecksum&) override { calls.push_back("OnAckUpdRefChecksum"); }
    void OnRpyChecksum(const CRpyChecksum&) override { calls.push_back("OnRpyChecksum"); }
    void OnAckMemWrite(const CAckMemWrite&) override { calls.push_back("OnAckMemWrite"); }
    void OnAckMemDump(const CAckMemDump&) override { calls.push_back("OnAckMemDump"); }
    void OnAckReset(const CAckReset&) override { calls.push_back("OnAckReset"); }
    void OnAckErase(const CAckErase&) override { calls.push_back("OnAckErase"); }
    void OnAckXfrEnd(const CAckXfrEnd&) override { calls.push_back("OnAckXfrEnd"); }
    void OnAckXfrData(const CAckXfrData&) override { calls.push_back("OnAckXfrData"); }
    void OnAckXfrBegin(const CAckXfrBegin&) override { calls.push_back("OnAckXfrBegin"); }
    void OnRpyInfo(const CRpyInfo&) override { calls.push_back("OnRpyInfo"); }

    // Holds each call in order, so an extra dispatch is caught as well as a wrong one.
    std::vector<std::string> calls;
};

using LumoTest::CTraceCapture;

using LumoTest::Cat;
using LumoTest::U16;
using LumoTest::U32;

// One flash area entry of CRpyInfo.
std::vector<uint8_t> Area()
{
    // Three 32-bit values, 12 bytes in all: address, a second value and the block size.
    return Cat({U32(0x400), U32(0), U32(0x100)});
}

struct SCase {
    uint32_t id;
    std::vector<uint8_t> payload; // the smallest payload that holds the message
    const char* operation;
};

// One row per id from 0 to 19. Variable-length messages carry at least one data byte or entry, so
// cutting the last byte breaks the promise made by their length or count. Id 16 uses the version 1
// layout with its additional 32-bit value: 2 + 2 + 4 + 4 + 4 + 1 = 17 bytes.
const std::vector<SCase> kCases = {
    {0, {}, "OnQryInfo"},
    {1, Cat({U16(1), Area(), U16(0), U16(0)}), "OnRpyInfo"},
    {2, std::vector<uint8_t>(12, 0), "OnReqXfrBegin"},
    {3, U16(0), "OnAckXfrBegin"},
    {4, Cat({U32(2), {0xAA, 0xBB}}), "OnReqXfrData"},
    {5, U16(0), "OnAckXfrData"},
    {6, U16(0x200), "OnReqXfrEnd"},
    {7, U16(0), "OnAckXfrEnd"},
    {8, std::vector<uint8_t>(8, 0), "OnReqErase"},
    {9, U16(0), "OnAckErase"},
    {10, {}, "OnReqReset"},
    {11, U16(0), "OnAckReset"},
    {12, std::vector<uint8_t>(10, 0), "OnReqChecksum"},
    {13, std::vector<uint8_t>(5, 0), "OnRpyChecksum"},
    {14, std::vector<uint8_t>(12, 0), "OnReqMemDump"},
    {15, Cat({U16(0), U32(1), {0x5A}}), "OnAckMemDump"},
    {16, Cat({U16(1), U16(0), U32(0x100), U32(0), U32(1), {0x5A}}), "OnReqMemWrite"},
    {17, std::vector<uint8_t>(6, 0), "OnAckMemWrite"},
    {18, {}, "OnReqUpdRefChecksum"},
    {19, U16(0), "OnAckUpdRefChecksum"},
};

class ITDispatch : public ::testing::Test {
protected:
    // Must come before it, which registers with the port while being constructed.
    CRecordingPort port;
    CITRecorder it{port};
};

TEST_F(ITDispatch, EveryId_ReachesItsOwnOperationOnly)
{
    for (const SCase& c : kCases) {
        // Starts each id with an empty list, so the comparison covers this frame alone.
        it.calls.clear();
        EXPECT_EQ(port.Receive(CRecordingPort::Frame(2, 1, c.id, c.payload)), 0);
        EXPECT_EQ(it.calls, std::vector<std::string>{c.operation}) << "id " << c.id;
    }
}

TEST_F(ITDispatch, Versions0And2_AreDispatchedToo)
{
    // The handler itself has version 1, yet it accepts its neighbours 0 and 2; the next test fixes
    // the upper limit at 3. One short acknowledgement stands in for the other messages.
    for (uint32_t version : {0u, 2u}) {
        it.calls.clear();
        port.Receive(CRecordingPort::Frame(2, version, 9, U16(0)));
        EXPECT_EQ(it.calls, std::vector<std::string>{"OnAckErase"}) << "version " << version;
    }
}

TEST_F(ITDispatch, Version3AndAbove_ReachNone)
{
    // 0xFFFFFFFF is included because a version compared as a signed number would become -1 and
    // pass a plain upper limit.
    for (uint32_t version : {3u, 4u, 0xFFFFFFFFu})
        for (const SCase& c : kCases)
            port.Receive(CRecordingPort::Frame(2, version, c.id, c.payload));
    EXPECT_TRUE(it.calls.empty());
}

TEST_F(ITDispatch, IdsAbove19_ReachNone)
{
    // As with Ctrl, an unknown id is ignored without an error: the port returns 0 and no operation
    // runs.
    for (uint32_t id : {20u, 21u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(port.Receive(CRecordingPort::Frame(2, 1, id, U16(0))), 0);
    EXPECT_TRUE(it.calls.empty());
}

TEST_F(ITDispatch, PayloadOneByteShort_IsDropped)
{
    for (const SCase& c : kCases) {
        // Ids 0, 10 and 18 have no payload to shorten.
        if (c.payload.empty())
            continue;
        std::vector<uint8_t> shortPayload(c.payload.begin(), c.payload.end() - 1);
        port.Receive(CRecordingPort::Frame(2, 1, c.id, shortPayload));
        // Checked inside the loop so that the message names the id. The list is not cleared
        // between rounds, so after one failure the later ids are reported too; the first one named
        // is the cause.
        EXPECT_TRUE(it.calls.empty()) << "id " << c.id;
    }
}

// Like SCase but with a label for failure messages in place of an operation, since none of these
// payloads may reach one.
struct SBadCase {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> payload;
};

// Variable-length messages whose length or count promises more than the
// frame holds.
const std::vector<SBadCase> kOversized = {
    {"CReqXfrData length one past the payload", 4, Cat({U32(3), {1, 2}})},
    {"CReqXfrData length 0xFFFFFFFF", 4, Cat({U32(0xFFFFFFFF), {1, 2, 3, 4}})},
    {"CReqXfrData length 0x20000000 (x8 wraps 32 bits)", 4, Cat({U32(0x20000000), {1, 2}})},
    {"CAckMemDump length one past the payload", 15, Cat({U16(0), U32(2), {1}})},
    {"CAckMemDump length 0xFFFFFFFF", 15, Cat({U16(0), U32(0xFFFFFFFF)})},
    {"CReqMemWrite length one past the payload", 16, Cat({U16(1), U16(0), U32(0), U32(0), U32(5), {1, 2, 3, 4}})},
    {"CReqMemWrite length 0xFFFFFFFF", 16, Cat({U16(1), U16(0), U32(0), U32(0), U32(0xFFFFFFFF)})},
    {"CRpyInfo count 2, one entry", 1, Cat({U16(2), Area(), U16(0), U16(0)})},
    {"CRpyInfo list 2 count 0xFFFF", 1, Cat({U16(0), U16(0), U16(0xFFFF)})},
    {"CRpyInfo count 17 with 17 entries", 1,
     [] {
         // All 17 entries are really present, 2 + 17 * 12 + 4 = 210 bytes, so the payload is not
         // short. It must be dropped because a list has room for 16 entries, and storing one more
         // would write past it.
         std::vector<uint8_t> p = U16(17);
         for (int i = 0; i < 17; ++i)
             p = Cat({p, Area()});
         return Cat({p, U16(0), U16(0)});
     }()},
    {"CRpyInfo lists 1 and 2 missing", 1, Cat({U16(1), Area()})},
};

TEST_F(ITDispatch, LengthOrCountPastThePayload_IsDroppedAndTraced)
{
    // The length 0x20000000 matters because the buffer counts bits: times 8 it is 2 to the power
    // 32, which is 0 in 32 bits. A check made on the multiplied value would see no data at all and
    // let the message through.
    for (const SBadCase& c : kOversized) {
        // Created anew for each case, so the count of one line below belongs to this frame and not
        // to those before it.
        CTraceCapture trace("lumo.protocol");
        port.Receive(CRecordingPort::Frame(2, 1, c.id, c.payload));
        EXPECT_TRUE(it.calls.empty()) << c.name;
        // Exactly one line per dropped frame; the assertion also protects the index on the next
        // line.
        ASSERT_EQ(trace.lines.size(), 1u) << c.name;
        EXPECT_NE(trace.lines[0].find("dropped"), std::string::npos) << trace.lines[0];
    }
}

TEST_F(ITDispatch, RpyInfoWithSixteenEntries_IsDispatched)
{
    // The largest list that fits, the accepted side of the limit tested by the 17-entry case
    // above. The payload is 2 + 16 * 12 + 4 = 198 bytes.
    std::vector<uint8_t> p = U16(16);
    for (int i = 0; i < 16; ++i)
        p = Cat({p, Area()});
    port.Receive(CRecordingPort::Frame(2, 1, 1, Cat({p, U16(0), U16(0)})));
    EXPECT_EQ(it.calls, std::vector<std::string>{"OnRpyInfo"});
}

TEST_F(ITDispatch, ProtocolNumberIsTwo)
{
    // Frames in these tests use 2 as their protocol number, so a change here would leave them
    // without a handler.
    EXPECT_EQ(it.ProtocolNumber(), 2u);
    EXPECT_EQ(it.GetVersion(), 1);
}

} // namespace
