// CCtrlBase: every id reaches its own handler operation and no other; wrong
// versions, unknown ids and payloads that do not hold their message reach
// none, and a dropped payload is traced.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "protocol/ctrl/ctrl_base.h"
#include "support/recording_port.h"
#include "support/trace_capture.h"

namespace {

using namespace Tarn::Protocol::Ctrl;
using LumoTest::CRecordingPort;

// Records the name of every handler operation called.
class CCtrlRecorder : public CCtrlBase {
public:
    // Registering with the port is what routes frames of protocol 7 to this object; without it
    // Receive would have no handler to call.
    explicit CCtrlRecorder(CRecordingPort& port) : CCtrlBase(&port) { port.Register(this); }

    void OnReqSetSerial(const CReqSetSerial&) override { calls.push_back("OnReqSetSerial"); }
    void OnQryVersionSpec(const CQryVersionSpec&) override { calls.push_back("OnQryVersionSpec"); }
    void OnReqBoot(const CReqBoot&) override { calls.push_back("OnReqBoot"); }
    void OnReqReboot(const CReqReboot&) override { calls.push_back("OnReqReboot"); }
    void OnQryProtocol(const CQryProtocol&) override { calls.push_back("OnQryProtocol"); }
    void OnQryVersion(const CQryVersion&) override { calls.push_back("OnQryVersion"); }
    void OnAckSetSerial(const CAckSetSerial&) override { calls.push_back("OnAckSetSerial"); }
    void OnRpyVersionSpec(const CRpyVersionSpec&) override { calls.push_back("OnRpyVersionSpec"); }
    void OnRpyProtocol(const CRpyProtocol&) override { calls.push_back("OnRpyProtocol"); }
    void OnRpyVersion(const CRpyVersion&) override { calls.push_back("OnRpyVersion"); }

    // Keeps order and duplicates, so a message dispatched twice fails the comparison just as a
    // wrong one does.
    std::vector<std::string> calls;
};

using LumoTest::CTraceCapture;

struct SCase {
    uint32_t id;
    std::vector<uint8_t> payload; // the smallest payload that holds the message
    const char* operation;
};

// One row per id from 0 to 9. The payloads are exact, because PayloadOneByteShort_IsDropped cuts
// one byte off and expects a drop. Id 3, for example, is count 1 plus one pair of protocol and
// version, and id 1 is 1+1+2+1+1+2+2+4 = 14 bytes.
const std::vector<SCase> kCases = {
    {0, {}, "OnQryVersion"},
    {1, std::vector<uint8_t>(14, 0x11), "OnRpyVersion"},
    {2, {}, "OnQryProtocol"},
    {3, {0x01, 0x02, 0x01}, "OnRpyProtocol"},
    {4, {0x04}, "OnReqReboot"},
    {5, {0x00, 0x01, 0x00, 0x00}, "OnReqBoot"},
    {6, {0x00}, "OnQryVersionSpec"},
    {7, {0x00, 0x00, 0x70, 0x00, 0xB6}, "OnRpyVersionSpec"},
    {8, {0x12, 0x34, 0x56, 0x78}, "OnReqSetSerial"},
    {9, {0x00}, "OnAckSetSerial"},
};

class CtrlDispatch : public ::testing::Test {
protected:
    // Must stay declared before ctrl: members are built in declaration order, and ctrl registers
    // itself with the port in its constructor.
    CRecordingPort port;
    CCtrlRecorder ctrl{port};
};

TEST_F(CtrlDispatch, EveryId_ReachesItsOwnOperationOnly)
{
    for (const SCase& c : kCases) {
        // Without this the names from earlier ids would pile up and the one-element comparison
        // below would fail.
        ctrl.calls.clear();
        EXPECT_EQ(port.Receive(CRecordingPort::Frame(7, 0, c.id, c.payload)), 0);
        EXPECT_EQ(ctrl.calls, std::vector<std::string>{c.operation}) << "id " << c.id;
    }
}

TEST_F(CtrlDispatch, VersionOtherThanZero_ReachesNone)
{
    // The return value is left unchecked here; what matters is that no operation runs, whichever
    // id comes with the wrong version.
    for (uint32_t version : {1u, 2u, 0xFFFFFFFFu})
        for (const SCase& c : kCases)
            port.Receive(CRecordingPort::Frame(7, version, c.id, c.payload));
    EXPECT_TRUE(ctrl.calls.empty());
}

TEST_F(CtrlDispatch, IdsAboveNine_ReachNone)
{
    // An unknown id is not an error to the port: Receive still returns 0 and the message is just
    // not dispatched.
    for (uint32_t id : {10u, 11u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(port.Receive(CRecordingPort::Frame(7, 0, id, {0, 0, 0, 0})), 0);
    EXPECT_TRUE(ctrl.calls.empty());
}

TEST_F(CtrlDispatch, PayloadOneByteShort_IsDropped)
{
    for (const SCase& c : kCases) {
        // Ids 0 and 2 carry no payload, so there is nothing to shorten, and end() - 1 on an empty
        // vector would be undefined.
        if (c.payload.empty())
            continue;
        std::vector<uint8_t> shortPayload(c.payload.begin(), c.payload.end() - 1);
        port.Receive(CRecordingPort::Frame(7, 0, c.id, shortPayload));
    }
    EXPECT_TRUE(ctrl.calls.empty());
}

TEST_F(CtrlDispatch, PayloadLongerThanLayout_IsDispatched_ExtraBytesIgnored)
{
    // The message takes one byte, 0x04; the two 0xEE bytes stay unread and do not cause a drop.
    port.Receive(CRecordingPort::Frame(7, 0, 4, {0x04, 0xEE, 0xEE}));
    EXPECT_EQ(ctrl.calls, std::vector<std::string>{"OnReqReboot"});
}

TEST_F(CtrlDispatch, RpyProtocol_CountPromisingMorePairsThanTheFrameHolds_IsDroppedAndTraced)
{
    // Has to exist before the frames are received, or their trace lines would be missed. The first
    // frame promises 1 + 3 * 2 = 7 payload bytes and holds 6; the second promises 511 and holds 1.
    CTraceCapture trace("lumo.protocol");
    // Count 3, but only two pairs (and half of a third) follow.
    port.Receive(CRecordingPort::Frame(7, 0, 3, {0x03, 0x02, 0x01, 0x06, 0x01, 0x07}));
    // Count 255 with nothing after it.
    port.Receive(CRecordingPort::Frame(7, 0, 3, {0xFF}));
    EXPECT_TRUE(ctrl.calls.empty());
    // Stops the test on a mismatch, since the next line indexes the first trace line.
    ASSERT_EQ(trace.lines.size(), 2u);
    EXPECT_NE(trace.lines[0].find("CRpyProtocol"), std::string::npos) << trace.lines[0];
}

TEST_F(CtrlDispatch, HeaderPromisingMoreThanTheBuffer_IsDropped)
{
    // Called directly, as a port with a different frame format could.
    std::vector<uint8_t> frame = CRecordingPort::Frame(7, 0, 4, {0x04});
    Tarn::Port::CBitBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    // The buffer counts in bits, so this skips the 16 header bytes and leaves the position where
    // OnMessage expects the payload.
    buffer.SetPos(16 * 8);
    // The header claims 100 bytes, but the frame has 16 + 1 + 2 = 19. The handler must therefore
    // compare the claimed length with the buffer itself and not rely on the port having done so.
    Tarn::Port::FrameHeader header{7, 0, 4, 100};
    ctrl.OnMessage(buffer, header);
    EXPECT_TRUE(ctrl.calls.empty());
}

TEST_F(CtrlDispatch, ProtocolNumberIsSeven)
{
    EXPECT_EQ(ctrl.ProtocolNumber(), 7u);
    EXPECT_EQ(ctrl.GetVersion(), 0);
}

} // namespace
