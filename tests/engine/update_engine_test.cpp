// The update engine against a recording port: raw Ctrl reply frames in, the
// frames it sends, the texts it shows and the states it takes out.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/device_link.h"
#include "support/engine_test_app.h"
#include "engine/image_test_support.h"
#include "engine/update_engine.h"
#include "lumo-image/image_builder.h"
#include "support/recording_port.h"

using LumoTest::CRecordingPort;
using Tarn::Port::PortError;
using Calls = std::vector<std::string>;

namespace {

// This number sits in the second 32-bit word of a frame. The first literal in the request-frame
// test shows it as 00000007, and the protocol lists below announce the same number as the pair {7,
// 0}.
constexpr uint32_t kCtrl = 7;

// Ctrl message ids.
constexpr uint32_t kQryVersion = 0, kRpyVersion = 1, kQryProtocol = 2, kRpyProtocol = 3, kReqReboot = 4,
                   kQryVersionSpec = 6, kRpyVersionSpec = 7;

// The same helper builds both the replies fed in and the requests expected out, so a layout
// mistake in it could cancel itself out. The byte literals in the request-frame test fix the
// layout independently.
std::vector<uint8_t> CtrlFrame(uint32_t id, const std::vector<uint8_t>& payload = {})
{
    return CRecordingPort::Frame(kCtrl, 0, id, payload);
}

// Offset 4 skips the length word. In 00000013 00000007 ... the first word is the total of 19
// bytes, and the word after it is the protocol, here 7.
uint32_t ProtocolOf(const std::vector<uint8_t>& frame)
{
    return ImageTest::GetU32(frame, 4);
}

// Built with default options, which the tests below rely on being version 112, build 182: loading
// it shows "v1.12", and the final check succeeds for exactly that pair.
const std::vector<uint8_t>& ReferenceImage()
{
    // The function-local static is built once, on the first call, and keeps its address until the
    // program ends. Tests can therefore hand out its data pointer and let an update run on over
    // many later calls.
    static const std::vector<uint8_t> image = LumoImage::BuildImage();
    return image;
}

// The fields are public so that a test can change what the link answers between two engine calls,
// for example to let the instrument come back with another OS version. `open` and `hasDevice` are
// independent: a stream can be open without a device record.
class CFakeLink final : public IDeviceLink {
public:
    CFakeLink()
    {
        // The default 110, build 100 differs from the reference image in both numbers, so a final
        // check cannot succeed unless the test first gives the device the new version.
        device.productName = "Lumo Q7L";
        device.osVersion = 110;
        device.osBuild = 100;
    }
    bool IsOpen() const override { return open; }
    std::optional<SDeviceIdentity> GetIdentity() const override
    {
        // The caller gets a copy of the record as it is now. Changing `device` afterwards does not
        // alter an identity already fetched, so a test has to set the fields before the engine
        // call that reads them.
        return hasDevice ? std::optional<SDeviceIdentity>(device) : std::nullopt;
    }

    bool open = true;
    bool hasDevice = true;
    SDeviceIdentity device;
};

/// A port that, like the USB port, tells a handler of an open stream as soon
/// as the handler is filed.
class CConnectingPort final : public CRecordingPort {
public:
    // Only a reference is kept, so the link has to be declared before the port and outlive it.
    explicit CConnectingPort(const CFakeLink& link) : m_link(link) {}
    uint32_t Register(Tarn::Port::CProtocolBase* handler) override
    {
        // The base class files the handler first, so the handler is already registered when
        // OnConnect reaches it. An engine that registers while it is being constructed thus gets
        // the call before its constructor has returned.
        const uint32_t number = CRecordingPort::Register(handler);
        if (m_link.IsOpen())
            handler->OnConnect();
        return number;
    }

private:
    const CFakeLink& m_link;
};

/// One engine on a recording port, with the replies an instrument gives.
class CRig {
public:
    // The link starts out open, but this port is the plain recording one, so no opening is
    // announced here. A new rig is idle until a test calls OnConnect itself.
    CRig() : engine(std::make_unique<CUpdateEngine>(progress, port, link)) {}

    void Receive(uint32_t id, const std::vector<uint8_t>& payload = {})
    {
        // A fatal assertion leaves only the function it stands in, not the test that called it.
        // That is why the rig's helpers assert the state they have reached, and why tests check
        // the state again where a wrong start would mislead.
        ASSERT_EQ(port.Receive(CtrlFrame(id, payload)), 0);
    }
    void ReplyVersionSpec(uint8_t selector, uint16_t version, uint16_t build)
    {
        // The payload is five bytes, with both numbers high byte first. Selector 0, version 112
        // and build 182 become 00 00 70 00 B6.
        Receive(kRpyVersionSpec, {selector, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                                  static_cast<uint8_t>(build >> 8), static_cast<uint8_t>(build)});
    }
    // Mode 0 stands for OS mode and mode 4 for update mode in these tests. No other byte of the
    // payload is 4, so an engine reading the mode from the wrong offset would not take the
    // instrument to be in update mode.
    void ReplyVersion(uint8_t mode)
    {
        // Two bytes, a 16-bit field, mode, a byte, two 16-bit fields, a 32-bit field.
        Receive(kRpyVersion, {1, 2, 0, 3, mode, 5, 0, 6, 0, 7, 0, 0, 0, 8});
    }
    void ReplyProtocol(const std::vector<std::pair<uint8_t, uint8_t>>& protocols)
    {
        // A count byte comes first, then one number and version pair per protocol. {{2, 1}, {6,
        // 1}, {7, 0}} becomes 03 02 01 06 01 07 00. The count is a single byte, so a list may have
        // at most 255 entries.
        std::vector<uint8_t> payload{static_cast<uint8_t>(protocols.size())};
        for (auto [number, version] : protocols) {
            payload.push_back(number);
            payload.push_back(version);
        }
        Receive(kRpyProtocol, payload);
    }

    /// Connects and answers both version queries: idle, Update enabled.
    void ConnectIdle()
    {
        // The order of the replies matters: the engine asks for the OS version (selector 0) first
        // and for the boot version (selector 4) after that reply. The closing Clear leaves the
        // test with just the texts and frames of its own steps.
        engine->OnConnect();
        ReplyVersionSpec(0, 110, 100);
        ReplyVersionSpec(4, 5, 6);
        ASSERT_EQ(engine->GetState(), CUpdateEngine::kIdle);
        Clear();
    }
    /// From idle: StartUpdate with the reference image, instrument in OS mode,
    /// up to the update-mode reboot request (state 9).
    void StartToReboot()
    {
        // The records are not cleared here, so the version query, the reboot request and the text
        // "Rebooting to update mode..." remain for the test to check.
        ASSERT_TRUE(engine->StartUpdate(Image().data(), static_cast<uint32_t>(Image().size())));
        ReplyVersion(0);
        ASSERT_EQ(engine->GetState(), CUpdateEngine::kRebootToUpdate);
    }
    /// From idle: up to the running transfer (state 12), instrument already
    /// in update mode.
    void StartToTransfer(const std::vector<std::pair<uint8_t, uint8_t>>& protocols = {{2, 1}, {6, 1}, {7, 0}})
    {
        // With the default list the instrument offers both IT and UI version 1, so the transfer
        // begins with a UI request. Starting from mode 4 skips the first reboot and its text.
        ASSERT_TRUE(engine->StartUpdate(Image().data(), static_cast<uint32_t>(Image().size())));
        ReplyVersion(4);
        ReplyProtocol(protocols);
        ASSERT_EQ(engine->GetState(), CUpdateEngine::kTransferring);
    }
    /// From the running transfer: a successful transfer, up to the normal
    /// reboot request (state 15).
    void TransferToReboot()
    {
        // The result is reported by hand in place of the sequencer, so no image data has to be
        // exchanged. The engine accepts this call only during the transfer; in idle it ends in the
        // error state.
        engine->ITProtocolFinished(true);
        ASSERT_EQ(engine->GetState(), CUpdateEngine::kRebootToOs);
    }
    void Clear()
    {
        // Only the records are emptied. The engine's state, the link and the port's settings such
        // as `failSends` stay as they are.
        progress.calls.clear();
        port.sent.clear();
    }
    // A test that sets `image` changes what the Start helpers send. The pointer is not owned, so
    // the vector behind it has to live for as long as the helpers are used.
    const std::vector<uint8_t>& Image() const { return image ? *image : ReferenceImage(); }

    CRecordingPort port;
    CFakeLink link;
    ImageTest::CRecordingProgress progress;
    const std::vector<uint8_t>* image = nullptr;
    // Declared last on purpose of order: members are built from top to bottom and destroyed in
    // reverse, so the port, link and progress that the engine refers to exist before it and
    // outlive it.
    std::unique_ptr<CUpdateEngine> engine;
};

class UpdateEngine : public ::testing::Test {
protected:
    // The fixture gives every TEST_F a new engine. Table-driven tests make a CRig per row instead,
    // so that a state or text left by one row cannot reach the next.
    CRig rig;
};

// ---- frames -------------------------------------------------------------

TEST_F(UpdateEngine, RequestFrames_AreTheCtrlFramesByteForByte)
{
    rig.engine->OnConnect();
    rig.ReplyVersionSpec(0, 110, 100);
    rig.ReplyVersionSpec(4, 1, 1);
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    rig.ReplyVersion(0);
    // Closing and opening the stream plays the reboot. Because an update is under way, this
    // opening leads to a CQryVersion and not to the two version-spec queries of a first
    // connection.
    rig.engine->OnDisconnect();
    rig.engine->OnConnect();
    rig.ReplyVersion(4);

    // Comparing the whole list also fixes the order and the number of requests. In the first
    // literal the length 0x13 is 19: four 32-bit words, one payload byte and two closing bytes.
    // Without a payload it is 0x12, or 18.
    const std::vector<std::vector<uint8_t>> expected = {
        LumoTest::Bytes("00000013 00000007 00000000 00000006 00 3ae4"), // CQryVersionSpec OS
        CtrlFrame(kQryVersionSpec, {4}),                                   // CQryVersionSpec boot
        LumoTest::Bytes("00000012 00000007 00000000 00000000 47d3"),    // CQryVersion
        CtrlFrame(kReqReboot, {4}),                                        // CReqReboot update mode
        CtrlFrame(kQryVersion),                                            // CQryVersion again
        CtrlFrame(kQryProtocol),                                           // CQryProtocol
    };
    EXPECT_EQ(rig.port.sent, expected);
}

// ---- connection ---------------------------------------------------------

struct SConnectCase {
    const char* name;
    // The selector the reply carries, which may differ from the one asked for. The queries ask for
    // 0 and 4; the rows with 3 play an instrument that does not answer for the requested item.
    uint8_t osSelector;
    uint16_t osVersion;
    uint16_t osBuild;
    uint8_t bootSelector;
    Calls expected;
};

TEST(UpdateEngineConnect, VersionRepliesDecideStatusAndAlwaysEnableUpdate)
{
    // Version 112 reads as v1.12: the hundreds, then the rest. An odd version such as 113 also
    // shows its build. The order of calls counts: a missing OS version is reported before Update
    // is enabled, while a missing boot version is reported first and then followed by the OS
    // status. A field of 0xFFFF gives no status at all.
    const SConnectCase cases[] = {
        {"even version", 0, 112, 182, 4, {"enable", "status: Your current OS is v1.12."}},
        {"odd version shows build", 0, 113, 7, 4, {"enable", "status: Your current OS is v1.13, build 7."}},
        {"no OS version", 3, 112, 182, 4, {"status: Connected, but unable to get OS version and build.", "enable"}},
        {"no boot version",
         0,
         112,
         182,
         3,
         {"status: Connected, but unable to get boot version and build.", "enable",
          "status: Your current OS is v1.12."}},
        {"OS version 0xFFFF", 0, 0xFFFF, 3, 4, {"enable"}},
        {"OS build 0xFFFF", 0, 112, 0xFFFF, 4, {"enable"}},
    };
    for (const SConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig rig;
        rig.engine->OnConnect();
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitOsVersion);
        EXPECT_TRUE(rig.engine->IsRunning());
        rig.ReplyVersionSpec(c.osSelector, c.osVersion, c.osBuild);
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitBootVersion);
        EXPECT_TRUE(rig.engine->IsRunning());
        // The boot version 9, build 9 appears in none of the expected texts. The reply matters for
        // its selector and because it ends the conversation, which makes the engine idle.
        rig.ReplyVersionSpec(c.bootSelector, 9, 9);
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kIdle);
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_FALSE(rig.engine->IsBusy());
        EXPECT_EQ(rig.progress.calls, c.expected);
        // Both queries go out in every row, so an unusable OS reply does not stop the engine from
        // asking for the boot version.
        EXPECT_EQ(rig.port.sent, (std::vector<std::vector<uint8_t>>{CtrlFrame(kQryVersionSpec, {0}),
                                                                    CtrlFrame(kQryVersionSpec, {4})}));
    }
}

TEST(UpdateEngineConnect, StreamOpenAtConstruction_StartsNothingUntilTheNextOpening)
{
    CFakeLink link;
    // The link is open by default, so this port calls OnConnect from within Register, while the
    // engine is still being constructed. The engine has to let that call pass without sending or
    // showing anything, yet stay registered for later ones.
    CConnectingPort port(link);
    ImageTest::CRecordingProgress progress;
    CUpdateEngine engine(progress, port, link);
    EXPECT_EQ(engine.GetState(), CUpdateEngine::kIdle);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_TRUE(port.IsRegistered(&engine));
}

TEST_F(UpdateEngine, OpeningWithoutOpenStream_ReportsNoInstrument)
{
    // The engine asks the link instead of relying on the notification alone. With the stream
    // closed, OnConnect gives a message and leaves the engine idle, without a query that nobody
    // could answer.
    rig.link.open = false;
    rig.engine->OnConnect();
    EXPECT_EQ(rig.progress.calls, (Calls{"message: ERROR: No Lumo Q7L connected."}));
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_TRUE(rig.port.sent.empty());
}

TEST_F(UpdateEngine, OpeningWhileAConversationRuns_GoesToErrorSilently)
{
    rig.ConnectIdle();
    // StartUpdate leaves the engine waiting for a version reply. An opening without a closing
    // before it does not fit that state, so the conversation ends in error instead of starting
    // again.
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    rig.Clear();
    rig.engine->OnConnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_TRUE(rig.progress.calls.empty());
    EXPECT_TRUE(rig.port.sent.empty());
    // In error an opening is ignored; only the stream's closing recovers.
    rig.engine->OnConnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    rig.engine->OnDisconnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_TRUE(rig.progress.calls.empty());
}

TEST(UpdateEngineRecovery, OpeningAfterAnErrorWithoutInstrument_StartsAfresh)
{
    // Nothing is connected when the error happens (the instrument could not
    // be opened, or it went away): no closing can follow, so the next
    // opening must not be ignored.
    struct SCase {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so a row can hold its steps
        // and receive the rig as an argument. The same pattern serves the later tables.
        void (*fail)(CRig&);
        Calls texts;
    } cases[] = {
        {"opening refused",
         [](CRig& r) {
             // The link has to be closed before the error is delivered. Whether an instrument is
             // connected at that moment decides if the next opening starts afresh, as here, or is
             // ignored until a closing, as in the next test.
             r.link.open = false;
             r.engine->OnError(PortError{14, 0});
         },
         {"message: CtrlProtocol::OnError 14 (Test port error 14)"}},
        {"lost contact during the update",
         [](CRig& r) {
             r.ConnectIdle();
             ASSERT_TRUE(r.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
             r.link.open = false;
             r.engine->OnDisconnect();
         },
         {"message: ERROR: Lost contact with Lumo Q7L."}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig r;
        c.fail(r);
        EXPECT_EQ(r.engine->GetState(), CUpdateEngine::kError);
        EXPECT_EQ(r.progress.calls, c.texts);
        r.Clear();
        r.link.open = true;
        r.engine->OnConnect();
        EXPECT_EQ(r.engine->GetState(), CUpdateEngine::kAwaitOsVersion);
        EXPECT_EQ(r.port.sent, (std::vector<std::vector<uint8_t>>{CtrlFrame(kQryVersionSpec, {0})}));
    }
}

TEST_F(UpdateEngine, OpeningAfterAnErrorWithTheInstrumentConnected_IsIgnoredUntilItCloses)
{
    rig.ConnectIdle();
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    // The link stays open during this error, in contrast to the test above. A closing can still
    // follow, so the engine stays in error at the next opening and leaves it at OnDisconnect.
    rig.engine->OnError(PortError{2, 0});
    rig.Clear();
    rig.engine->OnConnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_TRUE(rig.port.sent.empty());
    rig.engine->OnDisconnect();
    rig.engine->OnConnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitOsVersion);
}

// ---- the update ---------------------------------------------------------

TEST_F(UpdateEngine, UpdateFromOsMode_RebootsTransfersRebootsAndReportsSuccess)
{
    rig.ConnectIdle();
    // The counter is static and shared by all tests in the process, so only its change can be
    // checked, not its value.
    const int finishedBefore = CEngineTestApp::s_finished;
    const auto& image = ReferenceImage();

    ASSERT_TRUE(rig.engine->StartUpdate(image.data(), static_cast<uint32_t>(image.size())));
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitVersion);
    EXPECT_TRUE(rig.engine->IsBusy());
    EXPECT_TRUE(rig.engine->IsRunning());

    rig.ReplyVersion(0);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kRebootToUpdate);
    EXPECT_FALSE(rig.engine->IsRunning()); // a rebooting instrument does not answer

    // The leaving instrument's failing pipes are no error here.
    rig.engine->OnError(PortError{19, 5});
    rig.engine->OnError(PortError{21, 5});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kRebootToUpdate);

    rig.engine->OnDisconnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitUpdateMode);
    EXPECT_TRUE(rig.engine->IsBusy());
    // From kAwaitUpdateMode an opening asks for the version again. The reply's mode is the proof
    // that the reboot worked: 4 goes on to the protocol query, 0 ends the update in error.
    rig.engine->OnConnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitVersion);
    rig.ReplyVersion(4);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitProtocol);
    EXPECT_TRUE(rig.engine->IsRunning());

    // Counted before the protocol reply, so the check below sees just what that reply sets off:
    // one frame, and not one of the Ctrl protocol.
    const size_t beforeTransfer = rig.port.sent.size();
    rig.ReplyProtocol({{2, 1}, {6, 1}, {7, 0}});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kTransferring);
    // IsRunning tells whether the engine's own reply timer runs. During the transfer it waits for
    // ITProtocolFinished and not for a Ctrl reply, so the timer is off although the engine is
    // busy.
    EXPECT_FALSE(rig.engine->IsRunning());
    ASSERT_EQ(rig.port.sent.size(), beforeTransfer + 1); // the sequencer's first request
    EXPECT_NE(ProtocolOf(rig.port.sent.back()), kCtrl);

    rig.engine->ITProtocolFinished(true);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kRebootToOs);
    EXPECT_EQ(rig.port.sent.back(), CtrlFrame(kReqReboot, {0}));
    EXPECT_FALSE(rig.engine->IsRunning());
    rig.engine->OnError(PortError{19, 5});
    rig.engine->OnError(PortError{21, 5});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kRebootToOs);

    rig.engine->OnDisconnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitNewOs);
    EXPECT_EQ(CEngineTestApp::s_finished, finishedBefore);
    // The identity has to change before the opening, because the final check reads it from the
    // link during OnConnect. No version query is sent or answered, and the engine is idle as soon
    // as the call returns.
    rig.link.device.osVersion = 112;
    rig.link.device.osBuild = 182;
    rig.engine->OnConnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_FALSE(rig.engine->IsBusy());
    // The finish is counted once the new OS has been confirmed, not at the end of the transfer or
    // at the second reboot, as the unchanged counter above shows.
    EXPECT_EQ(CEngineTestApp::s_finished, finishedBefore + 1);

    EXPECT_EQ(rig.progress.calls, (Calls{"message: Rebooting to update mode...", "message: Restarting...",
                                         "message: Waiting for reboot to complete...",
                                         "message: Update completed successfully."}));
    const std::vector<std::vector<uint8_t>> ctrlSent = {CtrlFrame(kQryVersion), CtrlFrame(kReqReboot, {4}),
                                                        CtrlFrame(kQryVersion), CtrlFrame(kQryProtocol)};
    // Only the first four frames are compared as bytes. The sequencer's request and the normal
    // reboot request follow them, and both were checked above as they were sent.
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(rig.port.sent.begin(), rig.port.sent.begin() + 4), ctrlSent);
}

TEST_F(UpdateEngine, InstrumentAlreadyInUpdateMode_IsNotRebooted)
{
    rig.ConnectIdle();
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    rig.ReplyVersion(4);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kAwaitProtocol);
    EXPECT_EQ(rig.port.sent, (std::vector<std::vector<uint8_t>>{CtrlFrame(kQryVersion), CtrlFrame(kQryProtocol)}));
    EXPECT_TRUE(rig.progress.calls.empty());
}

TEST_F(UpdateEngine, StillInOsModeAfterReboot_FailsAfterOneReboot)
{
    rig.ConnectIdle();
    rig.StartToReboot();
    rig.engine->OnDisconnect();
    rig.engine->OnConnect();
    // The second version reply still says OS mode. One reboot request per update is allowed, so
    // the frames end with the repeated query; otherwise an instrument that cannot change its mode
    // would be rebooted again and again.
    rig.ReplyVersion(0);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_EQ(rig.progress.calls, (Calls{"message: Rebooting to update mode...",
                                         "message: ERROR: Synth is still not in update mode after reboot."}));
    EXPECT_EQ(rig.port.sent, (std::vector<std::vector<uint8_t>>{CtrlFrame(kQryVersion), CtrlFrame(kReqReboot, {4}),
                                                                CtrlFrame(kQryVersion)}));
}

TEST_F(UpdateEngine, NextUpdateMayRebootAgain)
{
    // The reboot count is per update: a second update of an instrument in
    // OS mode reboots it again instead of failing.
    rig.ConnectIdle();
    rig.StartToReboot();
    rig.engine->OnDisconnect();
    rig.engine->OnConnect();
    rig.ReplyVersion(0); // stuck: error
    // The closing takes the engine from error to idle. The opening after it is thus an ordinary
    // connection, which needs both version-spec replies before an update can start.
    rig.engine->OnDisconnect();
    rig.engine->OnConnect();
    rig.ReplyVersionSpec(0, 110, 100);
    rig.ReplyVersionSpec(4, 1, 1);
    rig.Clear();
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    rig.ReplyVersion(0);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kRebootToUpdate);
    EXPECT_EQ(rig.port.sent.back(), CtrlFrame(kReqReboot, {4}));
}

TEST_F(UpdateEngine, ProtocolListWithoutIT_EndsInErrorWithoutTransfer)
{
    rig.ConnectIdle();
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    rig.ReplyVersion(4);
    // UI and Ctrl are offered but number 2 is missing. Without IT there is nothing to transfer
    // with, so the engine stops before the sequencer sends a request.
    rig.ReplyProtocol({{6, 1}, {7, 0}});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_EQ(rig.progress.calls, (Calls{"message: ERROR: Instrument does not support IT-protocol."}));
    EXPECT_EQ(rig.port.sent.size(), 2u); // CQryVersion, CQryProtocol; no transfer request
}

// Only UI version 1 counts. The rows with versions 2 and 0 lie on either side of it and show that
// the test is for equality, neither "at least 1" nor "present".
TEST(UpdateEngineTransfer, UIProtocolVersion1DecidesWhetherTheSequencerUsesTheDisplay)
{
    struct SCase {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> protocols;
        uint32_t firstTransferProtocol; // UI 6 when the display is used, else IT 2
    } cases[] = {
        {"IT and UI v1", {{2, 1}, {6, 1}}, 6},
        {"IT only", {{2, 1}}, 2},
        {"UI version 2", {{2, 1}, {6, 2}}, 2},
        {"UI version 0", {{2, 1}, {6, 0}, {7, 0}}, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig rig;
        rig.ConnectIdle();
        rig.StartToTransfer(c.protocols);
        ASSERT_FALSE(rig.port.sent.empty());
        EXPECT_EQ(ProtocolOf(rig.port.sent.back()), c.firstTransferProtocol);
    }
}

TEST_F(UpdateEngine, InstrumentBackWithAnotherBuild_ReportsFailureWithDecimalVersion)
{
    // Each row differs from the image's 112, build 182 in one field only, so both fields have to
    // match for success. The text gives the raw number 112, not v1.12.
    struct SCase {
        uint16_t version;
        uint16_t build;
        const char* text;
    } cases[] = {
        {112, 183, "message: ERROR: Update seems to have failed. Lumo Q7L has version 112, build 183"},
        {110, 182, "message: ERROR: Update seems to have failed. Lumo Q7L has version 110, build 182"},
    };
    for (const SCase& c : cases) {
        CRig r;
        const int finishedBefore = CEngineTestApp::s_finished;
        r.ConnectIdle();
        r.StartToTransfer();
        r.TransferToReboot();
        r.engine->OnDisconnect();
        r.link.device.osVersion = c.version;
        r.link.device.osBuild = c.build;
        r.Clear();
        r.engine->OnConnect();
        EXPECT_EQ(r.engine->GetState(), CUpdateEngine::kError);
        EXPECT_EQ(r.progress.calls, (Calls{c.text}));
        EXPECT_EQ(CEngineTestApp::s_finished, finishedBefore);
    }
}

TEST_F(UpdateEngine, FinalCheck_ComparesWithTheImageThatWasSent)
{
    LumoImage::SBuildOptions options;
    options.version = 114;
    options.build = 9;
    const std::vector<uint8_t> other = LumoImage::BuildImage(options);
    // The reference image (112, build 182) is loaded first, then another one (114, build 9) is
    // sent. The instrument returns with 114, build 9. If the check used the loaded image, it would
    // report a failure here.
    ASSERT_TRUE(rig.engine->LoadOsImage(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    rig.ConnectIdle();
    rig.image = &other;
    rig.StartToTransfer();
    rig.TransferToReboot();
    rig.engine->OnDisconnect();
    rig.link.device.osVersion = 114;
    rig.link.device.osBuild = 9;
    rig.Clear();
    rig.engine->OnConnect();
    EXPECT_EQ(rig.progress.calls, (Calls{"message: Update completed successfully."}));
}

TEST_F(UpdateEngine, FailedTransfer_EndsInErrorWithoutText)
{
    rig.ConnectIdle();
    rig.StartToTransfer();
    rig.Clear();
    // The engine adds no text of its own to a failed transfer and asks for no reboot, so the
    // instrument is left in the mode it is in.
    rig.engine->ITProtocolFinished(false);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_TRUE(rig.progress.calls.empty());
    EXPECT_TRUE(rig.port.sent.empty());
}

TEST_F(UpdateEngine, TransferFinishedOutOfTurn_ReportsBrokenState)
{
    rig.ConnectIdle();
    rig.engine->ITProtocolFinished(true);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    // The number in the text is the state in which the call arrived, taken before the change to
    // error: 0 is idle, though the engine is in error afterwards.
    EXPECT_EQ(rig.progress.calls, (Calls{"message: Unexpected ITProtocolFinished. State seems broken (0)."}));
    EXPECT_TRUE(rig.port.sent.empty());
}

// ---- timeouts and replies out of turn -----------------------------------

TEST(UpdateEngineTimeout, ReplyAfterItsTimerExpired_IsOutOfTurnInState1)
{
    struct SCase {
        const char* name;
        // The CRpyVersionSpec row starts with the opening itself, since its wait is part of
        // connecting. ConnectIdle would already have answered that query.
        bool connectFirst;
        void (*toWaiting)(CRig&); // reach a state that waits for the reply
        void (*reply)(CRig&);
        Calls expected;
    } cases[] = {
        {"CRpyVersion", true,
         [](CRig& r) {
             ASSERT_TRUE(r.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
         },
         [](CRig& r) { r.ReplyVersion(4); },
         {"message: ERROR: Timeout: No reply from synth",
          "message: Unexpected CRpyVersion message. State seems broken (1)."}},
        {"CRpyProtocol", true,
         [](CRig& r) {
             ASSERT_TRUE(r.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
             r.ReplyVersion(4);
         },
         [](CRig& r) { r.ReplyProtocol({{2, 1}}); },
         {"message: ERROR: Timeout: No reply from synth",
          "message: Unexpected CRpyProtocol message. State seems broken (1)."}},
        {"CRpyVersionSpec (only stops the timer)", false, [](CRig& r) { r.engine->OnConnect(); },
         [](CRig& r) { r.ReplyVersionSpec(0, 1, 1); }, {"message: ERROR: Timeout: No reply from synth"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig r;
        if (c.connectFirst)
            r.ConnectIdle();
        c.toWaiting(r);
        r.Clear();
        // ExpireNow brings on the timeout without real waiting. Its result is asserted so that a
        // row that never started a reply timer cannot pass.
        ASSERT_TRUE(r.engine->ExpireNow());
        EXPECT_EQ(r.engine->GetState(), CUpdateEngine::kError);
        // The timeout has already put the engine in error, hence the (1) in the texts. A late
        // version-spec reply is taken without a message, and none of the late replies sets off a
        // new request.
        c.reply(r);
        EXPECT_EQ(r.engine->GetState(), CUpdateEngine::kError);
        EXPECT_EQ(r.progress.calls, c.expected);
        EXPECT_TRUE(r.port.sent.empty());
    }
}

TEST_F(UpdateEngine, ReplyNobodyAskedFor_ReportsBrokenStateWithTheStateNumber)
{
    rig.ConnectIdle();
    rig.ReplyVersion(4);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    // The first stray reply arrived in idle and reports (0), but it also moved the engine to
    // error. The second one therefore reports (1).
    rig.ReplyProtocol({{2, 1}});
    EXPECT_EQ(rig.progress.calls, (Calls{"message: Unexpected CRpyVersion message. State seems broken (0).",
                                         "message: Unexpected CRpyProtocol message. State seems broken (1)."}));
}

// ---- port errors --------------------------------------------------------

TEST(UpdateEngineErrors, PipeReadErrorsAreIgnoredOnlyWhereTheInstrumentMayLeave)
{
    struct SCase {
        const char* name;
        void (*reach)(CRig&);
        CUpdateEngine::EState state;
    } states[] = {
        {"idle", [](CRig& r) { r.ConnectIdle(); }, CUpdateEngine::kIdle},
        {"error", [](CRig& r) { r.ConnectIdle(); r.ReplyVersion(4); }, CUpdateEngine::kError},
        {"update-mode reboot", [](CRig& r) { r.ConnectIdle(); r.StartToReboot(); }, CUpdateEngine::kRebootToUpdate},
        {"normal reboot",
         [](CRig& r) {
             r.ConnectIdle();
             r.StartToTransfer();
             r.TransferToReboot();
         },
         CUpdateEngine::kRebootToOs},
        {"awaiting version",
         [](CRig& r) {
             r.ConnectIdle();
             ASSERT_TRUE(r.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
         },
         CUpdateEngine::kAwaitVersion},
        {"transfer", [](CRig& r) { r.ConnectIdle(); r.StartToTransfer(); }, CUpdateEngine::kTransferring},
    };
    for (const SCase& s : states) {
        // Codes 19 and 21 are the ones a leaving instrument causes; 2 and 13 stand for other
        // errors. Every state is tried with all four, giving 24 combinations.
        for (int32_t code : {19, 21, 2, 13}) {
            SCOPED_TRACE(std::string(s.name) + ", code " + std::to_string(code));
            CRig r;
            s.reach(r);
            ASSERT_EQ(r.engine->GetState(), s.state);
            r.Clear();
            r.engine->OnError(PortError{code, 7});
            // Both conditions are needed: one of the two codes and a state in which the instrument
            // may go away. Code 19 while awaiting a version is still an error, and so is code 2 in
            // idle.
            const bool quiet = (code == 19 || code == 21) &&
                               (s.state == CUpdateEngine::kIdle || s.state == CUpdateEngine::kError ||
                                s.state == CUpdateEngine::kRebootToUpdate || s.state == CUpdateEngine::kRebootToOs);
            if (quiet) {
                EXPECT_EQ(r.engine->GetState(), s.state);
                EXPECT_TRUE(r.progress.calls.empty());
            } else {
                EXPECT_EQ(r.engine->GetState(), CUpdateEngine::kError);
                // The expected text takes its second half from the port, because the engine shows
                // the port's wording after the code.
                const std::string text = "message: CtrlProtocol::OnError " + std::to_string(code) + " (" +
                                         r.port.ErrorText(PortError{code, 7}) + ")";
                EXPECT_EQ(r.progress.calls, (Calls{text}));
            }
        }
    }
}

TEST_F(UpdateEngine, PortError_ShowsCodeAndPortTextAndEndsTheConversationWithItsTimer)
{
    rig.ConnectIdle();
    ASSERT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    // Checked beforehand so that the later IsRunning test proves the error stopped a timer that
    // really was running.
    ASSERT_TRUE(rig.engine->IsRunning());
    rig.Clear();
    rig.engine->OnError(PortError{19, 5});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    // No timeout text can replace the error later.
    EXPECT_FALSE(rig.engine->IsRunning());
    EXPECT_EQ(rig.progress.calls, (Calls{"message: CtrlProtocol::OnError 19 (Test port error 19)"}));
}

TEST_F(UpdateEngine, SendFailingAtOnce_IsReportedOnceAndStartsNoTimer)
{
    rig.ConnectIdle();
    rig.port.failSends = true;
    // StartUpdate returns true although the send fails. Its result tells that the start was not
    // refused; the failure arrives through OnError, so a caller has to look at the state as well.
    EXPECT_TRUE(rig.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_FALSE(rig.engine->IsRunning());
    EXPECT_EQ(rig.progress.calls, (Calls{"message: CtrlProtocol::OnError 6 (Send failed)"}));
}

// ---- disconnection ------------------------------------------------------

TEST(UpdateEngineDisconnect, TextsAndStatesByState)
{
    // `hasDevice`: the connection had a device record. At the closing the
    // link has none any more, as the USB port's stream has forgotten it by
    // then; the name comes from the connection.
    struct SCase {
        const char* name;
        void (*reach)(CRig&);
        // Set on the link before the engine connects, because that is when the name is taken.
        // Without a record the texts fall back to a general wording such as "Lost contact with
        // instrument".
        bool hasDevice;
        Calls expected;
        CUpdateEngine::EState after;
    } cases[] = {
        {"idle, device known", [](CRig& r) { r.ConnectIdle(); }, true,
         {"message: Lumo Q7L disconnected.", "disable"}, CUpdateEngine::kIdle},
        {"idle, no device", [](CRig& r) { r.ConnectIdle(); }, false,
         {"message: Please connect your Lumo Q7L to the USB port.", "disable"}, CUpdateEngine::kIdle},
        {"error", [](CRig& r) { r.ConnectIdle(); r.ReplyVersion(4); }, true, {}, CUpdateEngine::kIdle},
        {"awaiting OS version", [](CRig& r) { r.engine->OnConnect(); }, true,
         {"message: ERROR: Lost contact with Lumo Q7L."}, CUpdateEngine::kError},
        {"awaiting version, no device",
         [](CRig& r) {
             r.ConnectIdle();
             ASSERT_TRUE(r.engine->StartUpdate(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
         },
         false, {"message: ERROR: Lost contact with instrument"}, CUpdateEngine::kError},
        {"transfer", [](CRig& r) { r.ConnectIdle(); r.StartToTransfer(); }, true,
         {"message: ERROR: Lost contact with Lumo Q7L."}, CUpdateEngine::kError},
        {"awaiting new OS",
         [](CRig& r) {
             r.ConnectIdle();
             r.StartToTransfer();
             r.TransferToReboot();
             r.engine->OnDisconnect();
         },
         true, {"message: ERROR: Lost contact with Lumo Q7L."}, CUpdateEngine::kError},
    };
    // The outcome follows from the state. In idle a closing is normal: a text, then Update is
    // disabled. In error it quietly returns to idle. In the other rows it breaks a conversation
    // and ends in error.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig r;
        r.link.hasDevice = c.hasDevice;
        c.reach(r);
        r.Clear();
        // Cleared after the connection was made but before the closing. A name in the expected
        // texts can thus come only from what the engine kept, not from asking the link now.
        r.link.hasDevice = false;
        r.engine->OnDisconnect();
        EXPECT_EQ(r.progress.calls, c.expected);
        EXPECT_EQ(r.engine->GetState(), c.after);
        EXPECT_FALSE(r.engine->IsRunning()) << "a conversation that ended keeps no reply timer";
    }
}

TEST(UpdateEngineDisconnect, NameComesFromTheLatestConnection)
{
    CRig r;
    r.link.device.productName = "Lumo Q7L (first)";
    r.ConnectIdle();
    r.engine->OnDisconnect();
    r.link.device.productName = "Lumo Q7L (second)";
    // The second connection replaces the remembered name. Its closing Clear also drops the texts
    // of the first disconnection, so only the last one is compared.
    r.ConnectIdle();
    r.link.hasDevice = false;
    r.engine->OnDisconnect();
    EXPECT_EQ(r.progress.calls, (Calls{"message: Lumo Q7L (second) disconnected.", "disable"}));
}

// ---- starting an update -------------------------------------------------

TEST(UpdateEngineStart, RefusedStarts_ReportWhyAndSendNothing)
{
    const std::vector<uint8_t>& good = ReferenceImage();
    std::vector<uint8_t> brokenBin = good;
    // The damaged byte is at 32 + 724 + 2304 = 3060. Inverting it changes content but no length or
    // offset, so the image passes the container checks and fails at the checksum.
    brokenBin[0x20 + 724 + 0x900] ^= 0xFF; // inside BIN file 0's section data
    std::vector<uint8_t> shortEntry = good;
    ImageTest::PutU32(shortEntry, 4, 100); // entry 0 shorter than a BIN header
    // An empty vector has size 0 and may return a null data pointer, so this row also covers a
    // start without any image.
    const std::vector<uint8_t> empty;

    struct SCase {
        const char* name;
        void (*reach)(CRig&);
        bool open;
        const std::vector<uint8_t>* image;
        Calls expected;
        CUpdateEngine::EState state;
    } cases[] = {
        {"not idle", [](CRig& r) { r.ConnectIdle(); r.ReplyVersion(4); }, true, &good,
         {"message: Cannot process files if not idle."}, CUpdateEngine::kError},
        {"no instrument", [](CRig&) {}, false, &good, {"message: ERROR: No Lumo Q7L connected."},
         CUpdateEngine::kIdle},
        {"no image", [](CRig& r) { r.ConnectIdle(); }, true, &empty,
         {"status: ERROR: CAB-file header is invalid.", "message: ERROR: CAB-file header is invalid."},
         CUpdateEngine::kIdle},
        {"entry 0 too short", [](CRig& r) { r.ConnectIdle(); }, true, &shortEntry,
         {"status: ERROR: Resource CAB-file parse error.", "message: ERROR: Resource CAB-file parse error."},
         CUpdateEngine::kIdle},
        {"damaged BIN file", [](CRig& r) { r.ConnectIdle(); }, true, &brokenBin,
         {"status: ERROR: OS BinFile seems broken. Checksum does not match.",
          "message: ERROR: OS BinFile seems broken. Checksum does not match."},
         CUpdateEngine::kIdle},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig r;
        c.reach(r);
        r.Clear();
        // Applied after `reach`, so a row can connect normally first and then have the stream
        // closed for the start itself.
        r.link.open = c.open;
        EXPECT_FALSE(r.engine->StartUpdate(c.image->data(), static_cast<uint32_t>(c.image->size())));
        EXPECT_EQ(r.progress.calls, c.expected);
        // A refusal changes nothing: the state is the one that `reach` left, which is error in the
        // first row and idle in the others.
        EXPECT_EQ(r.engine->GetState(), c.state);
        EXPECT_TRUE(r.port.sent.empty());
        EXPECT_FALSE(r.engine->IsRunning());
    }
}

TEST_F(UpdateEngine, LoadImage_ShowsVersionOrTheCheckTexts)
{
    // Loading needs no connection. It checks the image and shows its version, or the reasons
    // against it, without sending a frame or changing the state.
    EXPECT_TRUE(rig.engine->LoadOsImage(ReferenceImage().data(), static_cast<uint32_t>(ReferenceImage().size())));
    EXPECT_EQ(rig.progress.calls, (Calls{"version: v1.12"}));
    rig.Clear();
    EXPECT_FALSE(rig.engine->LoadOsImage(nullptr, 0));
    EXPECT_EQ(rig.progress.calls, (Calls{"status: ERROR: Resource CAB-file does not validate.",
                                         "message: ERROR: Resource CAB-file does note validate."}));
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_TRUE(rig.port.sent.empty());
}

TEST_F(UpdateEngine, RequestLargerThanTheDevicesLargestMessage_IsRefusedAndReported)
{
    // The send buffer is as large as the device's largest message: a request
    // that does not fit is never sent, and the port's refusal ends the
    // conversation without waiting for a reply.
    rig.port.maxMessageSize = 18; // CQryVersionSpec needs 19 bytes
    rig.engine->OnConnect();
    EXPECT_TRUE(rig.port.sent.empty());
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::kError);
    EXPECT_FALSE(rig.engine->IsRunning());
    EXPECT_EQ(rig.progress.calls, (Calls{"message: CtrlProtocol::OnError 6 (Send failed)"}));
}

// ---- lifetime -----------------------------------------------------------

TEST(UpdateEngineLifetime, DestructionTakesEngineAndSequencerOffThePort)
{
    CRig r;
    r.ConnectIdle();
    // The engine is destroyed in the middle of a transfer, when the sequencer is at work on the
    // port as well, so both have to be taken off.
    r.StartToTransfer();
    // The address is kept only to ask the port about it. After the reset it must not be
    // dereferenced.
    const CUpdateEngine* engine = r.engine.get();
    EXPECT_TRUE(r.port.IsRegistered(engine));
    r.engine.reset();
    EXPECT_FALSE(r.port.IsRegistered(engine));
    // Nothing is left in the IT and UI slots: frames for them are dropped.
    EXPECT_EQ(r.port.Receive(CRecordingPort::Frame(2, 1, 1, {})), 0);
    // A handler left in a slot would be called through a dangling pointer here. Receive returns 0
    // for a dropped frame too, so the check is mainly that the call comes back normally.
    EXPECT_EQ(r.port.Receive(CRecordingPort::Frame(6, 1, 1, {})), 0);
}

} // namespace
