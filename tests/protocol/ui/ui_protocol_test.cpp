// CUIProtocol, the UI client: its state table (requests, refusals 2 and 3,
// replies in and out of place), the line rule of SetProgress, and that its
// user is always answered: on a reply, on timer expiry, on a port error and
// on a failed send.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ui/ui_protocol.h"
#include "support/pump.h"
#include "support/bytes.h"
#include "support/recording_port.h"

namespace {

using Brom::Protocol::UI::CUIProtocol;
using Brom::Protocol::UI::IUIFinish;
using LumoTest::CRecordingPort;
using Tarn::Protocol::UI::DisplayTable;
using Tarn::Protocol::UI::SDisplay;
using State = CUIProtocol::EState;

// Writes down each answer as text, outcome included, and then runs the hook a test may have set.
// The entry is made before the hook because a hook may send another request or destroy the client,
// and the order of calls must still be right.
class CFinishRecorder : public IUIFinish {
public:
    void AfterUIBegin(bool failed) override
    {
        calls.push_back(std::string("AfterUIBegin(") + (failed ? "failed" : "ok") + ")");
        if (onBegin)
            onBegin();
    }
    void AfterUIEnd(bool failed) override
    {
        calls.push_back(std::string("AfterUIEnd(") + (failed ? "failed" : "ok") + ")");
        if (onEnd)
            onEnd();
    }
    void OnInfoRecevied(bool failed, uint32_t count, const DisplayTable& displays) override
    {
        calls.push_back(std::string("OnInfoRecevied(") + (failed ? "failed" : "ok") + "," + std::to_string(count) + ")");
        // The table is kept apart from the text entry, which shows the count alone, so that a test
        // can look at single displays after the callback has returned.
        lastDisplays = displays;
        if (onInfo)
            onInfo();
    }

    std::vector<std::string> calls;
    DisplayTable lastDisplays{};
    // Empty unless a test sets them, hence the check before each call: calling an empty
    // std::function throws.
    std::function<void()> onBegin, onEnd, onInfo;
};

using Calls = std::vector<std::string>;

class UIClient : public ::testing::Test {
protected:
    // Delivers a reply as a protocol 6, version 1 frame. A failed ASSERT leaves just this helper;
    // the test marks the failure and carries on.
    void Reply(uint32_t id, const std::vector<uint8_t>& payload)
    {
        ASSERT_EQ(port.Receive(CRecordingPort::Frame(6, 1, id, payload)), 0);
    }
    static std::vector<uint8_t> U32(uint32_t v) { return LumoTest::U32(v); }
    // The count byte is taken from the list, so count and entries agree here. One display {0, 2,
    // 0} with result 0 becomes 00 00 00 00 01 00 02 00.
    void ReplyInfo(uint32_t result, const std::vector<SDisplay>& displays)
    {
        std::vector<uint8_t> p = U32(result);
        p.push_back(static_cast<uint8_t>(displays.size()));
        for (const SDisplay& d : displays) {
            p.push_back(static_cast<uint8_t>(d.kind));
            p.push_back(static_cast<uint8_t>(d.lines));
            p.push_back(static_cast<uint8_t>(d.value));
        }
        Reply(5, p);
    }
    void ReplyAckBegin(uint32_t result) { Reply(1, U32(result)); }
    void ReplyAckEnd(uint32_t result) { Reply(3, U32(result)); }

    // Message id of the last frame sent, or -1 when nothing was sent.
    int64_t LastSentId() const
    {
        if (port.sent.empty())
            return -1;
        const std::vector<uint8_t>& f = port.sent.back();
        // The id is the last of the four header fields, bytes 12 to 15, high byte first. The
        // 64-bit result keeps -1 apart from every 32-bit id, among them id 0 of CReqBegin.
        return (int64_t{f[12]} << 24) | (f[13] << 16) | (f[14] << 8) | f[15];
    }

    // Brings the client into a named situation, then forgets what it took.
    void Reach(const std::string& name)
    {
        // Nothing to do: a newly constructed client is already in this situation.
        if (name == "Ready") {
        } else if (name == "ReadyWithDisplays") {
            client->QueryInfo();
            // One display with two lines. A known display is what ShowText and ShowProgress need;
            // without one they return 3.
            ReplyInfo(0, {{0, 2, 0}});
        } else if (name == "AwaitInfo") {
            client->QueryInfo();
        } else if (name == "InfoRefused") {
            client->QueryInfo();
            // A nonzero result without displays. The client stays in UIAwaitInfo but its timer has
            // stopped, which sets this situation apart from AwaitInfo.
            ReplyInfo(1, {});
        } else if (name == "AwaitBegin") {
            Reach("ReadyWithDisplays");
            client->Begin();
        } else if (name == "AwaitEnd") {
            Reach("ReadyWithDisplays");
            client->End();
        } else if (name == "Error") {
            Reach("AwaitBegin");
            // Runs the expiry of the reply timer at once instead of waiting for it. The client
            // keeps its display table on this way, so requests in Error are refused for the state
            // and not for a lack of displays.
            client->ExpireNow();
        } else {
            FAIL() << "no situation " << name;
        }
        // The frames and answers used to get here must not be counted by the test. An unknown name
        // returns at FAIL before this point.
        finish.calls.clear();
        port.sent.clear();
    }

    // The client refers to both the port and the recorder, so it is declared last and destroyed
    // first.
    CRecordingPort port;
    CFinishRecorder finish;
    std::unique_ptr<CUIProtocol> client = std::make_unique<CUIProtocol>(&port, finish);
};

TEST_F(UIClient, Construction_FilesItselfUnderSixInReady)
{
    EXPECT_TRUE(port.IsRegistered(client.get()));
    EXPECT_EQ(client->ProtocolNumber(), 6u);
    EXPECT_EQ(client->GetState(), CUIProtocol::UIReady);
    EXPECT_EQ(client->DisplayCount(), 0u);
}

enum class EAction { QueryInfo, Begin, End, ShowText, ShowProgress };

// One request made in one situation, with its return value and what must hold right after it.
struct SRequestCase {
    const char* situation;
    EAction action;
    int result;
    State state;
    int64_t sentId; // -1: nothing sent
    bool timer;     // a reply timer runs afterwards
};

// Result 2 means that the state does not allow the request, 3 that no display is known. For
// ShowText the missing display is looked at first: AwaitInfo without a table gives 3, while
// AwaitBegin, reached with a table, gives 2. Text and progress have no reply, so they leave the
// state at UIReady and start no timer. A refused request sends nothing and leaves a running timer
// alone.
const SRequestCase kRequests[] = {
    {"Ready", EAction::QueryInfo, 0, CUIProtocol::UIAwaitInfo, 4, true},
    {"Ready", EAction::Begin, 0, CUIProtocol::UIAwaitBegin, 0, true},
    {"Ready", EAction::End, 0, CUIProtocol::UIAwaitEnd, 2, true},
    {"Ready", EAction::ShowText, 3, CUIProtocol::UIReady, -1, false},
    {"Ready", EAction::ShowProgress, 3, CUIProtocol::UIReady, -1, false},
    {"ReadyWithDisplays", EAction::ShowText, 0, CUIProtocol::UIReady, 6, false},
    {"ReadyWithDisplays", EAction::ShowProgress, 0, CUIProtocol::UIReady, 7, false},
    {"ReadyWithDisplays", EAction::QueryInfo, 0, CUIProtocol::UIAwaitInfo, 4, true},
    {"AwaitInfo", EAction::QueryInfo, 2, CUIProtocol::UIAwaitInfo, -1, true},
    {"AwaitInfo", EAction::Begin, 2, CUIProtocol::UIAwaitInfo, -1, true},
    {"AwaitInfo", EAction::End, 2, CUIProtocol::UIAwaitInfo, -1, true},
    {"AwaitInfo", EAction::ShowText, 3, CUIProtocol::UIAwaitInfo, -1, true},
    {"InfoRefused", EAction::QueryInfo, 2, CUIProtocol::UIAwaitInfo, -1, false},
    {"InfoRefused", EAction::Begin, 2, CUIProtocol::UIAwaitInfo, -1, false},
    {"InfoRefused", EAction::ShowProgress, 3, CUIProtocol::UIAwaitInfo, -1, false},
    {"AwaitBegin", EAction::Begin, 2, CUIProtocol::UIAwaitBegin, -1, true},
    {"AwaitBegin", EAction::End, 2, CUIProtocol::UIAwaitBegin, -1, true},
    {"AwaitBegin", EAction::ShowText, 2, CUIProtocol::UIAwaitBegin, -1, true},
    {"AwaitBegin", EAction::ShowProgress, 2, CUIProtocol::UIAwaitBegin, -1, true},
    {"AwaitEnd", EAction::QueryInfo, 2, CUIProtocol::UIAwaitEnd, -1, true},
    {"AwaitEnd", EAction::ShowText, 2, CUIProtocol::UIAwaitEnd, -1, true},
    {"Error", EAction::QueryInfo, 2, CUIProtocol::UIError, -1, false},
    {"Error", EAction::Begin, 2, CUIProtocol::UIError, -1, false},
    {"Error", EAction::End, 2, CUIProtocol::UIError, -1, false},
    {"Error", EAction::ShowText, 2, CUIProtocol::UIError, -1, false},
    {"Error", EAction::ShowProgress, 2, CUIProtocol::UIError, -1, false},
};

TEST_F(UIClient, Requests_FollowTheStateTable)
{
    for (const SRequestCase& c : kRequests) {
        // The new client is constructed and registered before the assignment destroys the old one.
        // This works because a client's destructor leaves another handler's registration in place,
        // as Destruction_LeavesAnotherHandlerFiledUnderSix checks.
        client = std::make_unique<CUIProtocol>(&port, finish);
        Reach(c.situation);
        // No row expects -1, so an action without a case in the switch would fail the comparison.
        int result = -1;
        switch (c.action) {
        case EAction::QueryInfo:
            result = client->QueryInfo();
            break;
        case EAction::Begin:
            result = client->Begin();
            break;
        case EAction::End:
            result = client->End();
            break;
        case EAction::ShowText:
            result = client->ShowText("Erasing...      ");
            break;
        case EAction::ShowProgress:
            result = client->ShowProgress(14);
            break;
        }
        const std::string where = std::string(c.situation) + " action " + std::to_string(int(c.action));
        EXPECT_EQ(result, c.result) << where;
        EXPECT_EQ(client->GetState(), c.state) << where;
        EXPECT_EQ(LastSentId(), c.sentId) << where;
        EXPECT_LE(port.sent.size(), 1u) << where;
        EXPECT_EQ(client->IsRunning(), c.timer) << where << ": reply timer";
        // A request must not answer its user before it returns, whether it was accepted or
        // refused.
        EXPECT_TRUE(finish.calls.empty()) << where;
    }
}

// One reply received in one situation, with the state, the answers and the timer expected
// afterwards. An empty list of calls means that the reply was ignored.
struct SReplyCase {
    const char* situation;
    uint32_t id;
    std::vector<uint8_t> payload;
    State state;
    Calls calls;
    bool timerRunning;
};

// Payloads shared by the rows below. The refusals use 7 and 5 to show that any nonzero result
// counts, not just 1. kTwoDisplays is result 0, count 2, then the entries 0, 2, 0 and 1, 1, 0.
const std::vector<uint8_t> kOk = {0, 0, 0, 0};
const std::vector<uint8_t> kRefused = {0, 0, 0, 7};
const std::vector<uint8_t> kTwoDisplays = {0, 0, 0, 0, 2, 0, 2, 0, 1, 1, 0};
const std::vector<uint8_t> kInfoRefused = {0, 0, 0, 5, 0};

// A refusal ends differently for each request: after Begin the client is Ready again, after End it
// is in Error, and after QueryInfo it stays in UIAwaitInfo without a timer. In that last case even
// a good CRpyInfo that arrives later is ignored.
const SReplyCase kReplies[] = {
    {"AwaitInfo", 5, kTwoDisplays, CUIProtocol::UIReady, {"OnInfoRecevied(ok,2)"}, false},
    {"AwaitInfo", 5, kInfoRefused, CUIProtocol::UIAwaitInfo, {"OnInfoRecevied(failed,0)"}, false},
    {"AwaitBegin", 1, kOk, CUIProtocol::UIReady, {"AfterUIBegin(ok)"}, false},
    {"AwaitBegin", 1, kRefused, CUIProtocol::UIReady, {"AfterUIBegin(failed)"}, false},
    {"AwaitEnd", 3, kOk, CUIProtocol::UIReady, {"AfterUIEnd(ok)"}, false},
    {"AwaitEnd", 3, kRefused, CUIProtocol::UIError, {"AfterUIEnd(failed)"}, false},
    // Out of place: ignored, no callback; a stray reply leaves the timer of
    // the outstanding request running.
    {"Ready", 1, kOk, CUIProtocol::UIReady, {}, false},
    {"Ready", 5, kTwoDisplays, CUIProtocol::UIReady, {}, false},
    {"AwaitInfo", 1, kOk, CUIProtocol::UIAwaitInfo, {}, true},
    {"AwaitBegin", 3, kOk, CUIProtocol::UIAwaitBegin, {}, true},
    {"AwaitEnd", 5, kTwoDisplays, CUIProtocol::UIAwaitEnd, {}, true},
    {"InfoRefused", 5, kTwoDisplays, CUIProtocol::UIAwaitInfo, {}, false},
    {"Error", 1, kOk, CUIProtocol::UIError, {}, false},
};

TEST_F(UIClient, Replies_FollowTheStateTable)
{
    for (const SReplyCase& c : kReplies) {
        client = std::make_unique<CUIProtocol>(&port, finish);
        Reach(c.situation);
        Reply(c.id, c.payload);
        const std::string where = std::string(c.situation) + " reply " + std::to_string(c.id);
        EXPECT_EQ(client->GetState(), c.state) << where;
        EXPECT_EQ(finish.calls, c.calls) << where;
        EXPECT_EQ(client->IsRunning(), c.timerRunning) << where;
        EXPECT_TRUE(port.sent.empty()) << where;
    }
}

// The table must arrive in two places: in the client, which uses it for later requests, and in the
// callback's argument. The values differ between the entries so that a mix-up is noticed.
TEST_F(UIClient, RpyInfo_KeepsTheDisplayTable)
{
    client->QueryInfo();
    ReplyInfo(0, {{0, 2, 9}, {1, 1, 8}});
    EXPECT_EQ(client->DisplayCount(), 2u);
    EXPECT_EQ(client->Displays()[0].lines, 2u);
    EXPECT_EQ(client->Displays()[1].kind, 1u);
    EXPECT_EQ(finish.lastDisplays[0].value, 9u);
}

TEST_F(UIClient, SetProgress_LineOneOnlyWhenTheDisplayHasMoreThanOneLine)
{
    client->QueryInfo();
    ReplyInfo(0, {{0, 2, 0}, {0, 1, 0}, {1, 0, 0}});
    port.sent.clear();
    struct {
        uint32_t display;
        uint8_t line;
    } const cases[] = {{0, 1}, {1, 0}, {2, 0}, {7, 0}, {200, 0}};
    for (const auto& c : cases) {
        port.sent.clear();
        ASSERT_EQ(client->SetProgress(65, c.display), 0);
        ASSERT_EQ(port.sent.size(), 1u);
        const std::vector<uint8_t>& f = port.sent[0];
        // 16 bytes of header, 4 of payload and 2 of CRC; the payload checked below therefore
        // starts at byte 16.
        ASSERT_EQ(f.size(), 22u);
        EXPECT_EQ(f[16], static_cast<uint8_t>(c.display)) << "display";
        EXPECT_EQ(f[17], c.line) << "display " << c.display;
        EXPECT_EQ(f[18], 0) << "column";
        EXPECT_EQ(f[19], 65) << "value";
    }
}

TEST_F(UIClient, ShowText_FortyCharacters_Sends32ToLineZeroOfDisplayZero)
{
    Reach("ReadyWithDisplays");
    ASSERT_EQ(client->ShowText("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"), 0);
    ASSERT_EQ(port.sent.size(), 1u);
    const std::vector<uint8_t>& f = port.sent[0];
    ASSERT_EQ(f.size(), 57u);
    EXPECT_EQ(LumoTest::Hex({f.begin() + 16, f.begin() + 23}), "00000000000020"); // display, line, column, L 32
    // The text starts after the 16 header bytes and the 7 bytes checked above, and ends 32 bytes
    // later at 55; the last two bytes are the CRC.
    EXPECT_EQ(std::string(f.begin() + 23, f.begin() + 55), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
}

// Item of the display contract: the user is never left waiting.

TEST_F(UIClient, TimerExpiry_WhileWaiting_EndsInErrorAndAnswersFailed)
{
    const struct {
        const char* situation;
        const char* call;
    } cases[] = {
        {"AwaitInfo", "OnInfoRecevied(failed,0)"},
        {"AwaitBegin", "AfterUIBegin(failed)"},
        {"AwaitEnd", "AfterUIEnd(failed)"},
    };
    for (const auto& c : cases) {
        client = std::make_unique<CUIProtocol>(&port, finish);
        Reach(c.situation);
        // ExpireNow returns true when the timer was running. Without this check, a client that
        // never started its timer would not be told apart from one that handles expiry wrongly.
        ASSERT_TRUE(client->ExpireNow()) << c.situation << ": the reply timer was not running";
        EXPECT_EQ(client->GetState(), CUIProtocol::UIError) << c.situation;
        // The answer is expected without running the event loop: expiry answers directly, unlike a
        // port error.
        EXPECT_EQ(finish.calls, Calls{c.call}) << c.situation;
    }
}

// The late reply carries result 0, but its request has already been answered as failed. Accepting
// it would answer the user twice and bring the client out of Error.
TEST_F(UIClient, ReplyAfterTimerExpiry_IsIgnored)
{
    Reach("AwaitBegin");
    client->ExpireNow();
    ReplyAckBegin(0);
    EXPECT_EQ(finish.calls, Calls{"AfterUIBegin(failed)"});
    EXPECT_EQ(client->GetState(), CUIProtocol::UIError);
}

TEST_F(UIClient, PortError_WhileWaiting_EndsInErrorAndAnswersFailedFromTheEventLoop)
{
    const struct {
        const char* situation;
        const char* call;
    } cases[] = {
        {"AwaitInfo", "OnInfoRecevied(failed,0)"},
        {"AwaitBegin", "AfterUIBegin(failed)"},
        {"AwaitEnd", "AfterUIEnd(failed)"},
    };
    for (const auto& c : cases) {
        client = std::make_unique<CUIProtocol>(&port, finish);
        Reach(c.situation);
        // The state changes and the timer stops inside this call, while the answer waits for the
        // event loop. Until the loop runs, the user has heard nothing although the client is
        // already in Error.
        port.NotifyError({19, 5});
        EXPECT_EQ(client->GetState(), CUIProtocol::UIError) << c.situation;
        EXPECT_FALSE(client->IsRunning()) << c.situation;
        EXPECT_TRUE(finish.calls.empty()) << c.situation << ": answered from inside the port's notification";
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return !finish.calls.empty(); })) << c.situation;
        // Runs the loop a little longer after the first answer, so that a second one would appear
        // in the comparison below.
        LumoTest::PumpFor(std::chrono::milliseconds(10));
        EXPECT_EQ(finish.calls, Calls{c.call}) << c.situation;
    }
}

TEST_F(UIClient, PortError_InReady_ChangesNothing)
{
    Reach("ReadyWithDisplays");
    port.NotifyError({19, 5});
    LumoTest::PumpFor(std::chrono::milliseconds(10));
    EXPECT_EQ(client->GetState(), CUIProtocol::UIReady);
    EXPECT_TRUE(finish.calls.empty());
    // Success shows that the display table survived the error too, since without it the result
    // would be 3.
    EXPECT_EQ(client->ShowText("still here"), 0);
}

// The state is still UIAwaitInfo, but the refusal has already answered the query. The state alone
// therefore does not tell whether an answer is owed; reporting the port error here would be a
// second answer to one request.
TEST_F(UIClient, PortError_AfterRefusedInfo_GoesToErrorWithoutAnotherAnswer)
{
    Reach("InfoRefused");
    port.NotifyError({19, 5});
    LumoTest::PumpFor(std::chrono::milliseconds(10));
    EXPECT_EQ(client->GetState(), CUIProtocol::UIError);
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(UIClient, FailedSend_IsAnsweredFailedLater_NotInsideTheRequest)
{
    port.failSends = true;
    // The request returns 0 even though its send failed: the caller learns of the failure through
    // the callback, as with a failure that comes later.
    EXPECT_EQ(client->QueryInfo(), 0);
    EXPECT_TRUE(finish.calls.empty());
    EXPECT_EQ(client->GetState(), CUIProtocol::UIError);
    // With the timer stopped, the answer below cannot come from an expiry; it has to be the one
    // left for the event loop.
    EXPECT_FALSE(client->IsRunning());
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !finish.calls.empty(); }));
    EXPECT_EQ(finish.calls, Calls{"OnInfoRecevied(failed,0)"});
}

TEST_F(UIClient, Callback_MaySendTheNextRequest)
{
    // Begin succeeds just in UIReady, so the client must have left UIAwaitInfo before it calls
    // back. It must also not set the state or stop the timer after the callback, or it would undo
    // what Begin has just started, which the checks below would show.
    finish.onInfo = [this] { EXPECT_EQ(client->Begin(), 0); };
    client->QueryInfo();
    ReplyInfo(0, {{0, 2, 0}});
    EXPECT_EQ(client->GetState(), CUIProtocol::UIAwaitBegin);
    EXPECT_EQ(LastSentId(), 0);
    EXPECT_TRUE(client->IsRunning());
}

TEST_F(UIClient, Callback_MayDestroyTheClient)
{
    Reach("AwaitEnd");
    // The client is destroyed while its own callback is still running, so the code that made the
    // call must not touch the object once the callback returns.
    finish.onEnd = [this] { client.reset(); };
    ReplyAckEnd(0);
    EXPECT_EQ(finish.calls, Calls{"AfterUIEnd(ok)"});
    // The slot is empty again: a UI frame goes to the placeholder.
    ReplyAckEnd(0);
    EXPECT_EQ(finish.calls.size(), 1u);
}

TEST_F(UIClient, DestroyedWithAFailureReportPending_NeverCallsBack)
{
    Reach("AwaitBegin");
    port.NotifyError({19, 5});
    // Destroys the client between the port error and the event loop's turn. The pending answer
    // must vanish with it, or it would run on a destroyed object.
    client.reset();
    // Nothing can be waited for when no call is expected, so the loop gets a fixed time in which a
    // stray answer would show.
    LumoTest::PumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(UIClient, Destruction_LeavesAnotherHandlerFiledUnderSix)
{
    CFinishRecorder otherFinish;
    // This registration takes the place of the fixture's client, and the next one takes the place
    // of this one. Resetting the first must then leave the slot alone, because it no longer holds
    // the first.
    auto first = std::make_unique<CUIProtocol>(&port, otherFinish);
    auto second = std::make_unique<CUIProtocol>(&port, otherFinish); // replaces the fixture's client too
    first.reset();
    EXPECT_TRUE(port.IsRegistered(second.get()));
    second.reset();
    // Removing the second does not put the earlier client back, although that object still exists.
    EXPECT_FALSE(port.IsRegistered(client.get()));
}

} // namespace
