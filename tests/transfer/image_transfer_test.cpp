// The image-transfer sequencer against a recording port: every request it
// sends is checked on the wire, every reply of the instrument is a raw frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/app.h>

#include "engine/progress.h"
#include "protocol/ui/ui_protocol.h"
#include "support/pump.h"
#include "support/recording_port.h"
#include "support/recording_progress.h"
#include "transfer/image_transfer.h"

using namespace std::chrono_literals;
using LumoTest::Bytes;
using LumoTest::CRecordingPort;
using LumoTest::Hex;

namespace {

using Frame = std::vector<uint8_t>;

// Protocol numbers, found in the second 32-bit word of each frame. Message ids count from 0 in
// each protocol, so an id means nothing without the protocol beside it.
constexpr uint32_t kIT = 2;
constexpr uint32_t kUI = 6;

// IT message ids.
constexpr uint32_t kQryInfo = 0, kRpyInfo = 1, kReqXfrBegin = 2, kAckXfrBegin = 3, kReqXfrData = 4,
                   kAckXfrData = 5, kReqXfrEnd = 6, kAckXfrEnd = 7, kReqErase = 8, kAckErase = 9,
                   kAckReset = 11;
// UI message ids.
constexpr uint32_t kUIReqBegin = 0, kUIAckBegin = 1, kUIReqEnd = 2, kUIAckEnd = 3, kUIQryInfo = 4,
                   kUIRpyInfo = 5, kUIReqText = 6, kUIReqProgress = 7;

// Reads big-endian. at() throws on a frame that is too short, which fails the test instead of
// reading past the end, and widening before the shift by 24 keeps the top bit out of a signed int.
uint32_t U32At(const Frame& f, size_t at)
{
    return uint32_t{f.at(at)} << 24 | uint32_t{f.at(at + 1)} << 16 | uint32_t{f.at(at + 2)} << 8 | f.at(at + 3);
}
uint16_t U16At(const Frame& f, size_t at)
{
    return static_cast<uint16_t>(f.at(at) << 8 | f.at(at + 1));
}
// Frames here are laid out as total length at 0, protocol at 4, a further word at 8, message id at
// 12, payload from 16 and a 16-bit CRC at the end. The length counts itself and the CRC, so a
// frame without payload is 18 bytes (0x12).
uint32_t ProtocolOf(const Frame& f) { return U32At(f, 4); }
uint32_t IdOf(const Frame& f) { return U32At(f, 12); }

// Takes 32 bits but writes the low 16; anything above is dropped.
void PutU16(Frame& p, uint32_t v)
{
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
}
void PutU32(Frame& p, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(v >> shift));
}

// An IT acknowledgement: the 16-bit result.
Frame ItAck(uint32_t id, uint32_t result)
{
    // Two bytes of payload give a frame of 16 + 2 + 2 = 20 bytes, the 0x14 seen in the scripted
    // replies.
    Frame payload;
    PutU16(payload, result);
    return CRecordingPort::Frame(kIT, 1, id, payload);
}

// The two values of a flash area that the tests vary; ItInfo writes the word between them as 0.
struct SArea {
    uint32_t address;
    uint32_t blockSize;
};

// IT CRpyInfo: list 0 as given, lists 1 and 2 empty.
Frame ItInfo(const std::vector<SArea>& flash)
{
    Frame payload;
    // Each of the three lists starts with a 16-bit count, and an entry takes 12 bytes. One area
    // gives 16 + 2 + 12 + 2 + 2 + 2 = 36 bytes, 0x24 on the wire.
    PutU16(payload, static_cast<uint32_t>(flash.size()));
    for (const SArea& a : flash) {
        PutU32(payload, a.address);
        PutU32(payload, 0);
        PutU32(payload, a.blockSize);
    }
    PutU16(payload, 0);
    PutU16(payload, 0);
    return CRecordingPort::Frame(kIT, 1, kRpyInfo, payload);
}

// Kind 0 is the one that is given texts in the tests below; kinds 1 and 2 get progress alone.
struct SDisplay {
    uint8_t kind;
    uint8_t lines;
};

Frame UiInfo(uint32_t result, const std::vector<SDisplay>& displays)
{
    Frame payload;
    PutU32(payload, result);
    // The count is a single byte here, unlike the 16-bit counts of ItInfo, and each display that
    // follows takes three bytes.
    payload.push_back(static_cast<uint8_t>(displays.size()));
    for (const SDisplay& d : displays) {
        payload.push_back(d.kind);
        payload.push_back(d.lines);
        payload.push_back(0);
    }
    return CRecordingPort::Frame(kUI, 1, kUIRpyInfo, payload);
}

// UI results are 32 bits wide where IT results have 16, so the two acknowledgement helpers cannot
// stand in for each other.
Frame UiAck(uint32_t id, uint32_t result)
{
    Frame payload;
    PutU32(payload, result);
    return CRecordingPort::Frame(kUI, 1, id, payload);
}

using LumoTest::CRecordingProgress;

// Keeps every call, not just the last value: most tests check that the owner is told exactly once,
// or not at all.
class CRecordingFinish : public IITFinish {
public:
    void ITProtocolFinished(bool success) override { calls.push_back(success); }
    std::vector<bool> calls;
};

// The instrument's side, played from the frames the sequencer sends: answers
// each request with a raw reply frame and remembers what it was given.
struct SInstrument {
    // One area with blocks of 64 KiB unless a test replaces it. Changes must be made before the
    // information request is answered, since the reply is built from this list at that moment.
    std::vector<SArea> flash{{0x00400000, 0x10000}};
    bool ui = false;
    uint32_t uiInfoResult = 0;
    std::vector<SDisplay> displays{{0, 2}};
    uint32_t uiBeginResult = 0;
    uint32_t uiEndResult = 0;
    // Results other than 0 for an IT request id.
    std::map<uint32_t, uint32_t> refuse;
    // Requests (protocol, id) left unanswered.
    std::vector<std::pair<uint32_t, uint32_t>> silent;

    std::vector<uint32_t> erased;
    // Empty until the begin request arrives, so a test can tell a transfer that did not begin from
    // one at address 0.
    std::optional<std::pair<uint32_t, uint32_t>> begin; // address, length
    std::vector<uint32_t> chunks;                      // sizes
    // The data of all chunks joined in order of arrival; comparing it with the image catches lost,
    // doubled and swapped chunks at once.
    std::vector<uint8_t> written;
    std::optional<uint16_t> endChecksum;
    std::vector<std::string> display; // "text ..." / "progress N", in order
    std::vector<uint32_t> progressLines;

    std::optional<Frame> Answer(const Frame& f)
    {
        const uint32_t protocol = ProtocolOf(f);
        const uint32_t id = IdOf(f);
        // Checked before anything is recorded, so a silent request leaves no trace in erased,
        // chunks or written. The frame itself stays in port.sent.
        for (const auto& s : silent)
            if (s.first == protocol && s.second == id)
                return std::nullopt;
        // Looks with count first, because indexing a map with a missing key would add an entry. 0
        // means accepted.
        const auto result = [&](uint32_t request) { return refuse.count(request) ? refuse[request] : 0u; };
        if (protocol == kIT) {
            switch (id) {
            case kQryInfo:
                return ItInfo(flash);
            case kReqErase:
                // The block number follows two 16-bit fields, at offset 20. It is recorded even if
                // the request is then refused.
                erased.push_back(U32At(f, 20));
                return ItAck(kAckErase, result(id));
            case kReqXfrBegin:
                begin = {U32At(f, 20), U32At(f, 24)};
                return ItAck(kAckXfrBegin, result(id));
            case kReqXfrData: {
                // The data request has no 16-bit fields in front: its byte count is at 16 and the
                // data starts at 20. Copying n bytes from there leaves the trailing CRC out.
                const uint32_t n = U32At(f, 16);
                chunks.push_back(n);
                written.insert(written.end(), f.begin() + 20, f.begin() + 20 + n);
                return ItAck(kAckXfrData, result(id));
            }
            case kReqXfrEnd:
                endChecksum = U16At(f, 16);
                return ItAck(kAckXfrEnd, result(id));
            default:
                return std::nullopt;
            }
        }
        if (protocol == kUI) {
            switch (id) {
            case kUIQryInfo:
                return UiInfo(uiInfoResult, displays);
            case kUIReqBegin:
                return UiAck(kUIAckBegin, uiBeginResult);
            case kUIReqEnd:
                return UiAck(kUIAckEnd, uiEndResult);
            case kUIReqText: {
                // The text's length sits unaligned at offset 19, after three single bytes, the
                // first of which is the display index; the characters follow at 23.
                const uint32_t length = U32At(f, 19);
                display.push_back("text " + std::string(f.begin() + 23, f.begin() + 23 + length));
                // Texts and progress are not acknowledged, so the sequencer must not wait after
                // sending them.
                return std::nullopt;
            }
            case kUIReqProgress:
                // The percentage is at offset 19 and the display line at 17, behind the display
                // index at 16.
                display.push_back("progress " + std::to_string(f.at(19)));
                progressLines.push_back(f.at(17));
                return std::nullopt;
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
};

class ImageTransfer : public testing::Test {
protected:
    // Members are destroyed in reverse order, which would take data away before the sequencer.
    // Resetting it here ends the sequencer while the image, the send buffer, the port and both
    // recorders still exist.
    ~ImageTransfer() override { it.reset(); }

    void Make(bool useUI, uint32_t maxMessage = 4118)
    {
        instrument.ui = useUI;
        // Sized before its address is handed to the sequencer. Resizing the vector later could
        // move the bytes and leave the sequencer with a dead pointer.
        sendBuffer.assign(maxMessage, 0);
        it = std::make_unique<CITProtocol>(&port, finish, progress, sendBuffer.data(), maxMessage, useUI);
        // Without this the port has no handler for the IT replies and the conversation would stop
        // after the first request.
        port.Register(it.get());
    }

    // i * 7 alone repeats every 256 bytes, so all chunks of 4096 would look alike. The i / 251
    // part shifts the pattern: byte 0 is 0, but byte 4096 is 16, and a swapped or repeated chunk
    // shows in written.
    static std::vector<uint8_t> Image(size_t size)
    {
        std::vector<uint8_t> image(size);
        for (size_t i = 0; i < size; ++i)
            image[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return image;
    }

    // Delivers what handlers queued on the event loop (the UI client reports
// port-error failures that way).
void Flush()
{
    // There may be no wx application object, in which case there is no event loop to empty.
    if (wxAppConsole::GetInstance())
        wxAppConsole::GetInstance()->ProcessPendingEvents();
}

// Answers every frame sent since the last call, in order, until the
    // sequencer stops sending. UI failures queued on the event loop are
    // delivered too.
    void Converse()
    {
        // Far more frames than any conversation here needs: a guard against
        // a sequencer that never stops sending.
        constexpr size_t kFrameBound = 100000;
        for (;;) {
            // A reply makes the sequencer send its next request inside Receive, which lengthens
            // port.sent while this loop runs. The size is therefore read again on every round.
            while (answered < port.sent.size()) {
                if (answered >= kFrameBound) {
                    ADD_FAILURE() << "the sequencer keeps sending";
                    return;
                }
                // A copy, because Receive can append to port.sent and move its elements. The index
                // is advanced first, so each frame is handled once, including those that get no
                // reply.
                const Frame f = port.sent[answered++];
                if (auto reply = instrument.Answer(f))
                    port.Receive(*reply);
            }
            Flush();
            // Events delivered by Flush may have sent new frames. The conversation rests when
            // flushing adds none, either because it is over or because a request was left
            // unanswered.
            if (answered == port.sent.size())
                return;
        }
    }

    // Starts with `image` and runs the conversation as far as it goes.
    void Run(const std::vector<uint8_t>& image)
    {
        // The fixture keeps its own copy, since chunks are sent as acknowledgements arrive, in
        // some tests after Run has returned and the caller's image may be gone.
        data = image;
        // True means the first request went out. A failure that comes with a later reply still
        // passes here, so tests of a failing Start call it directly.
        EXPECT_TRUE(it->Start(data.data(), static_cast<uint32_t>(data.size())));
        Converse();
    }

    std::vector<Frame> SentOf(uint32_t protocol) const
    {
        std::vector<Frame> frames;
        for (const Frame& f : port.sent)
            if (ProtocolOf(f) == protocol)
                frames.push_back(f);
        return frames;
    }

    // Request ids on the wire for one protocol, in order.
    std::vector<uint32_t> IdsOf(uint32_t protocol) const
    {
        // The frames of the other protocol are left out, so the order seen is that within one
        // protocol; how IT and UI requests interleave is not visible here.
        std::vector<uint32_t> ids;
        for (const Frame& f : SentOf(protocol))
            ids.push_back(IdOf(f));
        return ids;
    }

    CRecordingPort port;
    CRecordingProgress progress;
    CRecordingFinish finish;
    std::vector<uint8_t> sendBuffer;
    std::unique_ptr<CITProtocol> it;
    SInstrument instrument;
    std::vector<uint8_t> data;
    // Counts the frames of port.sent already dealt with. It persists between calls, so Converse
    // can be called again after a timer expired and picks up just the new frames.
    size_t answered = 0;
};

// --- The whole conversation ---------------------------------------------------

TEST_F(ImageTransfer, WithoutUI_SendsExactlyTheseFramesAndFinishesOnce)
{
    // Chunks of 8 bytes (M = 30, just enough for CReqXfrBegin), blocks of 8
    // bytes at 0x400, 20 bytes 01..14.
    Make(false, 30);
    // A data request costs 22 bytes besides its data: 16 of header, 4 of byte count and 2 of CRC.
    // That leaves 30 - 22 = 8.
    EXPECT_EQ(it->ChunkSize(), 8u);
    for (uint8_t b = 1; b <= 20; ++b)
        data.push_back(b);
    ASSERT_TRUE(it->Start(data.data(), 20));

    // Twenty bytes in blocks and chunks of 8 need three of each, the last chunk holding 4. With
    // the query, the begin and the end request that makes nine exchanges. The replies are fed by
    // hand instead of through SInstrument, so both sides are fixed to the byte, CRC included.
    const std::vector<std::pair<std::string, std::string>> script = {
        // sent by the host                       the instrument's reply
        {"00000012 00000002 00000001 00000000 9a4e", // CQryInfo
         "00000024 00000002 00000001 00000001"       // CRpyInfo
         "  0001 00000400 00000000 00000008"         //   list 0: one area, blocks of 8
         "  0000 0000 08dc"},                        //   lists 1, 2 empty; CRC
        {"0000001a 00000002 00000001 00000008 0000 0000 00000000 58a4", // CReqErase block 0
         "00000014 00000002 00000001 00000009 0000 16d0"},              // CAckErase 0
        {"0000001a 00000002 00000001 00000008 0000 0000 00000001 4885", // block 1
         "00000014 00000002 00000001 00000009 0000 16d0"},
        {"0000001a 00000002 00000001 00000008 0000 0000 00000002 78e6", // block 2
         "00000014 00000002 00000001 00000009 0000 16d0"},
        {"0000001e 00000002 00000001 00000002 0000 0000 00000400 00000014 42dd", // CReqXfrBegin
         "00000014 00000002 00000001 00000003 0000 d111"},                     // CAckXfrBegin 0
        {"0000001e 00000002 00000001 00000004 00000008 0102030405060708 c6f1", // CReqXfrData
         "00000014 00000002 00000001 00000005 0000 63b1"},                     // CAckXfrData 0
        {"0000001e 00000002 00000001 00000004 00000008 090a0b0c0d0e0f10 721b",
         "00000014 00000002 00000001 00000005 0000 63b1"},
        {"0000001a 00000002 00000001 00000004 00000004 11121314 2037", // last chunk, 4 bytes
         "00000014 00000002 00000001 00000005 0000 63b1"},
        {"00000014 00000002 00000001 00000006 00d2 d1de",  // CReqXfrEnd, sum 1..20 = 0xd2
         "00000014 00000002 00000001 00000007 0000 0dd1"}, // CAckXfrEnd 0
    };
    for (size_t i = 0; i < script.size(); ++i) {
        // One request per reply and none ahead of it: before reply i arrives, exactly i + 1 frames
        // may have been sent. ASSERT keeps the next line from indexing a frame that is not there.
        ASSERT_EQ(port.sent.size(), i + 1) << "step " << i;
        EXPECT_EQ(Hex(port.sent[i]), Hex(Bytes(script[i].first))) << "step " << i;
        EXPECT_TRUE(it->IsRunning()) << "reply timer while waiting, step " << i;
        EXPECT_EQ(port.Receive(Bytes(script[i].second)), 0) << "step " << i;
    }
    // The last acknowledgement must not trigger another frame.
    EXPECT_EQ(port.sent.size(), script.size());
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    EXPECT_FALSE(it->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    // Erasing takes the first half and data the second. One of three blocks is 50 / 3, cut to 16;
    // 8 of 20 bytes give 50 + 20 = 70. The 50 comes twice, once when erasing ends and once when
    // the begin request is acknowledged.
    EXPECT_EQ(progress.calls, (std::vector<std::string>{
                                  "message: Freeing space for update...", "percent: 0",
                                  "percent: 16", "percent: 33", "percent: 50", // erase 1/3, 2/3, done
                                  "message: Sending update...",
                                  "percent: 50", "percent: 70", "percent: 90", "percent: 100"}));
}

TEST_F(ImageTransfer, ReferenceImage_161FullChunksAndOneOf392ThenEnd)
{
    Make(false, 4096 + 22);
    EXPECT_EQ(it->ChunkSize(), 4096u);
    const auto image = Image(659848);
    Run(image);

    // 161 * 4096 = 659,456, which leaves 392 bytes for the last chunk.
    ASSERT_EQ(instrument.chunks.size(), 162u);
    EXPECT_EQ(std::count(instrument.chunks.begin(), instrument.chunks.end(), 4096u), 161);
    EXPECT_EQ(instrument.chunks.back(), 392u);
    EXPECT_EQ(instrument.written, image);
    // Summed in 32 bits, which 659,848 bytes of at most 255 cannot overflow. The closing request
    // carries the low 16 bits, hence the cast in the comparison.
    const uint32_t sum = std::accumulate(image.begin(), image.end(), 0u);
    ASSERT_TRUE(instrument.endChecksum);
    EXPECT_EQ(*instrument.endChecksum, static_cast<uint16_t>(sum));
    EXPECT_EQ(IdsOf(kIT).back(), kReqXfrEnd);
    ASSERT_TRUE(instrument.begin);
    EXPECT_EQ(instrument.begin->first, 0x00400000u);
    EXPECT_EQ(instrument.begin->second, 659848u);
    // 659,848 bytes in blocks of 64 KiB: 11 blocks, 0 to 10.
    EXPECT_EQ(instrument.erased, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Every data frame fits one port message.
    for (const Frame& f : SentOf(kIT))
        EXPECT_LE(f.size(), 4118u);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

TEST_F(ImageTransfer, ProgressStartsAt0_Is50AfterErasing_100AtLastChunk_NeverBackwards)
{
    // Chunks and blocks both hold 1000 bytes, so 7500 bytes give eight of each, the last one half
    // full.
    Make(true, 1000 + 22);
    instrument.flash = {{0, 1000}};
    Run(Image(7500)); // 8 blocks, 8 chunks

    const auto& p = progress.percents;
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), 0);
    EXPECT_EQ(p.back(), 100);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    // Erasing: 0, then i/8 of 50 after block i, then 50 when erasing ends.
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 9), (std::vector<int>{0, 6, 12, 18, 25, 31, 37, 43, 50}));
    // Data: 50 at the begin acknowledgement, then per chunk of 1000 of 7500.
    EXPECT_EQ(std::vector<int>(p.begin() + 9, p.end()),
              (std::vector<int>{50, 56, 63, 70, 76, 83, 90, 96, 100}));
    // 100 is shown when the last chunk is acknowledged, before the closing request.
    const auto last = std::find(progress.calls.begin(), progress.calls.end(), "percent: 100");
    // find gives the first match. That it is also the last entry shows both that 100 is reported
    // once and that nothing is reported after it.
    EXPECT_EQ(last, progress.calls.end() - 1);
}

// --- The display ----------------------------------------------------------------

TEST_F(ImageTransfer, WithTextDisplay_ShowsTextsAndProgressInOrder)
{
    Make(true, 30);
    // Small blocks and chunks, so that several progress steps occur in each phase.
    instrument.flash = {{0x400, 8}};
    Run(Image(20)); // 3 blocks, 3 chunks

    // The UI session encloses the transfer: query and begin come first, and the end request is the
    // last UI frame.
    EXPECT_EQ(IdsOf(kUI).front(), kUIQryInfo);
    EXPECT_EQ(IdsOf(kUI)[1], kUIReqBegin);
    EXPECT_EQ(IdsOf(kUI).back(), kUIReqEnd);
    // The display has a scale of its own. The expected values fit 0.3 times the window's
    // percentage while erasing (16 gives 4, 33 gives 9) and 65 + 0.7 * (percentage - 50) while
    // receiving (50 gives 65, 70 gives 79). The window's 50 at the end of erasing has no step on
    // the display; the new text comes first.
    EXPECT_EQ(instrument.display, (std::vector<std::string>{
                                      "text Erasing...      ", "progress 0",
                                      "progress 4", "progress 9", // window 16, 33
                                      "text Receiving...    ",
                                      "progress 65", "progress 79", "progress 93", "progress 100"}));
    // A display of two lines gets its progress on line 1.
    for (uint32_t line : instrument.progressLines)
        EXPECT_EQ(line, 1u);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

TEST_F(ImageTransfer, DisplayText_IsSixteenCharactersWide)
{
    // The words take 10 and 12 characters and blanks fill the rest. Going through std::string
    // counts the characters without the terminator.
    EXPECT_EQ(std::string(CITProtocol::kDisplayErasing).size(), 16u);
    EXPECT_EQ(std::string(CITProtocol::kDisplayReceiving).size(), 16u);
}

TEST_F(ImageTransfer, DisplaysWithoutTextKind_GetProgressButNoText)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    // No display of kind 0. The first one has a single line, and it decides where progress goes;
    // the four lines of the second play no part.
    instrument.displays = {{1, 1}, {2, 4}};
    Run(Image(20));

    // The same steps as with a text display, with just the two texts missing.
    EXPECT_EQ(instrument.display, (std::vector<std::string>{"progress 0", "progress 4", "progress 9", "progress 65",
                                                            "progress 79", "progress 93", "progress 100"}));
    // The first display has one line: progress on line 0.
    for (uint32_t line : instrument.progressLines)
        EXPECT_EQ(line, 0u);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

TEST_F(ImageTransfer, TextDisplayNotFirst_StillShowsTextsOnTheFirstDisplay)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    // The display of kind 0 is second. Its presence is what turns the texts on, yet they are sent
    // to index 0.
    instrument.displays = {{1, 1}, {0, 2}};
    Run(Image(4));
    ASSERT_FALSE(instrument.display.empty());
    EXPECT_EQ(instrument.display.front(), "text Erasing...      ");
    for (const Frame& f : SentOf(kUI)) {
        // Other UI frames are passed over, as the byte at 16 has no such meaning in them.
        if (IdOf(f) == kUIReqText || IdOf(f) == kUIReqProgress) {
            EXPECT_EQ(f.at(16), 0) << "display index";
        }
    }
}

// The UI is a courtesy: whatever goes wrong with it, the image is written.
struct SUIFault {
    const char* name;
    // Applied after Make and before Run, so the fault is in place when the first UI request is
    // answered. The lambdas must not capture, as this is a plain function pointer.
    void (*setup)(SInstrument&);
};

class UIFailure : public ImageTransfer, public testing::WithParamInterface<SUIFault> {};

TEST_P(UIFailure, TransferStillCompletes)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    GetParam().setup(instrument);
    const auto image = Image(20);
    Run(image);

    EXPECT_EQ(instrument.written, image);
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    // The whole list is compared, so an error text caused by the UI would fail the case even
    // though the image arrived.
    EXPECT_EQ(progress.messages, (std::vector<std::string>{"Freeing space for update...", "Sending update..."}));
}

// The first three faults strike before erasing starts. The last comes after the image is written
// and must not turn the success into a failure.
INSTANTIATE_TEST_SUITE_P(
    ImageTransfer, UIFailure,
    testing::Values(
        SUIFault{"InfoRefused", [](SInstrument& i) { i.uiInfoResult = 1; }},
        SUIFault{"NoDisplays", [](SInstrument& i) { i.displays.clear(); }},
        SUIFault{"BeginRefused", [](SInstrument& i) { i.uiBeginResult = 7; }},
        SUIFault{"EndRefused", [](SInstrument& i) { i.uiEndResult = 3; }}),
    [](const testing::TestParamInfo<SUIFault>& info) { return std::string(info.param.name); });

TEST_F(ImageTransfer, UIInfoRefused_NoDisplayCallsAndNoUIBegin)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    instrument.uiInfoResult = 1;
    Run(Image(20));
    // With no session begun there is none to end either: the query stays the single UI frame.
    EXPECT_EQ(IdsOf(kUI), std::vector<uint32_t>{kUIQryInfo});
    EXPECT_TRUE(instrument.display.empty());
}

struct SUISilence {
    const char* name;
    uint32_t request;  // the UI request left unanswered
    bool reachesData;  // whether the transfer has run by the time it expires
};

class UISilence : public ImageTransfer, public testing::WithParamInterface<SUISilence> {};

TEST_P(UISilence, UITimerExpiry_TransferGoesOn)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kUI, GetParam().request}};
    const auto image = Image(20);
    Run(image);
    // Run stops at the silent request. Query and begin come before any flash is touched; the end
    // request comes after the last IT acknowledgement.
    EXPECT_EQ(!instrument.written.empty(), GetParam().reachesData);
    // Even when the image is complete the owner has not been told yet: the finish call waits until
    // the UI session is closed.
    EXPECT_TRUE(finish.calls.empty());

    ASSERT_NE(it->UIClient(), nullptr);
    // Fires the UI client's reply timer at once instead of waiting for it. ASSERT, because without
    // an expired timer the rest could not move on.
    ASSERT_TRUE(it->UIClient()->ExpireNow());
    // Continues from the frames already answered, so nothing is answered twice.
    Converse();

    EXPECT_EQ(instrument.written, image);
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    EXPECT_EQ(progress.messages, (std::vector<std::string>{"Freeing space for update...", "Sending update..."}));
}

INSTANTIATE_TEST_SUITE_P(ImageTransfer, UISilence,
                         testing::Values(SUISilence{"Info", kUIQryInfo, false},
                                         SUISilence{"Begin", kUIReqBegin, false},
                                         SUISilence{"End", kUIReqEnd, true}),
                         [](const testing::TestParamInfo<SUISilence>& info) { return std::string(info.param.name); });

// --- Sizes ------------------------------------------------------------------------

TEST_F(ImageTransfer, ChunkSize_IsMessageSizeLess22_CappedAt64KiB)
{
    // 65558 is the smallest message that carries a full 64 KiB; one byte less gives 65535. At 22
    // and below the result is 0, where a plain unsigned subtraction would wrap to a huge number.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {4118, 4096}, {65600, 65536}, {65558, 65536}, {65557, 65535}, {23, 1}, {22, 0}, {10, 0}, {0, 0}};
    for (const auto& [m, chunk] : cases) {
        // One byte more than needed, so the vector is not empty and has a valid address even for m
        // = 0.
        std::vector<uint8_t> buffer(m + 1);
        CITProtocol sequencer(&port, finish, progress, buffer.data(), m, false);
        EXPECT_EQ(sequencer.ChunkSize(), chunk) << "M = " << m;
    }
}

TEST_F(ImageTransfer, ChunkSize64KiB_FramesCarryFullChunks)
{
    // 65536 needs more than 16 bits, so this also exercises the full width of the data request's
    // byte count.
    Make(false, 65600);
    instrument.flash = {{0, 0x20000}};
    const auto image = Image(65536 * 2 + 5);
    Run(image);
    EXPECT_EQ(instrument.chunks, (std::vector<uint32_t>{65536, 65536, 5}));
    EXPECT_EQ(instrument.written, image);
}

// chunkSize is the wanted chunk, from which the test derives the message size; blocks is the
// number of erase requests expected.
struct SSizes {
    uint32_t dataSize;
    uint32_t chunkSize;
    uint32_t blockSize;
    std::vector<uint32_t> chunks;
    uint32_t blocks;
};

class Sizes : public ImageTransfer, public testing::WithParamInterface<SSizes> {};

TEST_P(Sizes, ChunksAndEraseBlocks)
{
    const SSizes& s = GetParam();
    // The smallest chunk in the table, 8, gives 30 bytes, the least with which a transfer can
    // start at all.
    Make(false, s.chunkSize + 22);
    instrument.flash = {{0x1000, s.blockSize}};
    const auto image = Image(s.dataSize);
    Run(image);

    EXPECT_EQ(instrument.chunks, s.chunks);
    // The image's size divided by the block size, rounded up: 4096 bytes in blocks of 4096 need
    // one block, 4097 need two.
    EXPECT_EQ(instrument.erased.size(), s.blocks);
    EXPECT_EQ(instrument.written, image);
    // No empty chunk: the closing request follows the last data chunk directly.
    const auto ids = IdsOf(kIT);
    // Guards the size - 2 below, which would wrap on a shorter list.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[ids.size() - 2], kReqXfrData);
    EXPECT_EQ(ids.back(), kReqXfrEnd);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(
    ImageTransfer, Sizes,
    testing::Values(
        SSizes{8192, 4096, 4096, {4096, 4096}, 2},   // exact multiple of the chunk size
        SSizes{1, 4096, 4096, {1}, 1},               // one byte: one chunk, one block
        SSizes{4096, 4096, 4096, {4096}, 1},         // data equal to the block size
        SSizes{4097, 4096, 4096, {4096, 1}, 2},      // one byte more: two blocks
        SSizes{100, 64, 1 << 20, {64, 36}, 1},       // far smaller than a block: block 0 still erased
        SSizes{10, 8, 1, {8, 2}, 10}));              // one block per byte

TEST_F(ImageTransfer, SeveralFlashAreas_OnlyTheFirstIsUsed)
{
    Make(false, 4118);
    // The block sizes tell the areas apart: 0x1000 bytes make 2 blocks of 0x800, but 256 blocks of
    // 0x10.
    instrument.flash = {{0x08000000, 0x800}, {0x09000000, 0x10}};
    Run(Image(0x1000));
    ASSERT_TRUE(instrument.begin);
    EXPECT_EQ(instrument.begin->first, 0x08000000u);
    EXPECT_EQ(instrument.erased.size(), 2u);
}

TEST_F(ImageTransfer, InfoWithOneFlashBlockAt0x400_ErasesOneBlock)
{
    // CRpyInfo with counts 1, 0, 0 and the area 0x400 / 0 / 0x100: 36 bytes.
    Make(false, 4118);
    // The image is exactly one block long, so a single erase request must follow.
    data = Image(0x100);
    ASSERT_TRUE(it->Start(data.data(), 0x100));
    // The reply is written out byte by byte instead of built by ItInfo, so a mistake shared by
    // helper and parser cannot hide.
    ASSERT_EQ(port.Receive(Bytes("00000024 00000002 00000001 00000001"
                                 "0001 00000400 00000000 00000100 0000 0000 4f51")),
              0);
    ASSERT_EQ(port.sent.size(), 2u);
    // The same bytes as for block 0 in the scripted conversation: the request carries the block's
    // number, not its address or size.
    EXPECT_EQ(Hex(port.sent[1]), Hex(Bytes("0000001a 00000002 00000001 00000008 0000 0000 00000000 58a4")));
    port.Receive(ItAck(kAckErase, 0));
    ASSERT_EQ(IdOf(port.sent.back()), kReqXfrBegin);
    // The target address comes from the instrument's own answer.
    EXPECT_EQ(U32At(port.sent.back(), 20), 0x400u);
}

TEST_F(ImageTransfer, LastEraseAcknowledgement_PausesBeforeTheTransferBegins)
{
    Make(false, 4118);
    instrument.flash = {{0, 0x100}};
    data = Image(0x80);
    ASSERT_TRUE(it->Start(data.data(), 0x80));
    port.Receive(ItInfo(instrument.flash));
    const auto before = std::chrono::steady_clock::now();
    // The pause happens inside this call: when it returns, the begin request has already been
    // sent. A single block makes this the last erase acknowledgement.
    port.Receive(ItAck(kAckErase, 0));
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(IdOf(port.sent.back()), kReqXfrBegin);
    // Just a lower bound, as a busy machine may take longer. The steady clock is not moved by
    // changes of the system time.
    EXPECT_GE(elapsed, std::chrono::milliseconds(CITProtocol::kEraseSettleMs));
}

// --- Inputs that cannot be transferred ------------------------------------------

TEST_F(ImageTransfer, EmptyImage_FailsWithTextAndSendsNothing)
{
    Make(true, 4118);
    // The pointer is valid and the length is 0, so it is the length that gets refused.
    data = Image(4);
    EXPECT_FALSE(it->Start(data.data(), 0));
    EXPECT_EQ(progress.messages, std::vector<std::string>{"ERROR: Update image is empty."});
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_FALSE(it->IsRunning());
    // The owner hears of it through the callback as well, although Start has already returned
    // false.
    EXPECT_EQ(finish.calls, std::vector<bool>{false});
}

TEST_F(ImageTransfer, MessageSizeTooSmallForTheRequests_FailsWithTextAndSendsNothing)
{
    // At most 22 bytes leave no room for data; below 30 CReqXfrBegin does not fit.
    for (uint32_t m : {0u, 18u, 22u, 29u}) {
        // A recorder for each size, so each list holds the one message of its own sequencer.
        CRecordingProgress p;
        // Larger than every size tried; what is refused is the size announced, not the buffer.
        std::vector<uint8_t> buffer(64);
        CITProtocol sequencer(&port, finish, p, buffer.data(), m, false);
        data = Image(100);
        EXPECT_FALSE(sequencer.Start(data.data(), 100));
        EXPECT_EQ(p.messages, std::vector<std::string>{"ERROR: Message size of " + std::to_string(m) +
                                                       " bytes is too small to carry update data."});
        EXPECT_EQ(sequencer.GetState(), CITProtocol::Failed);
    }
    EXPECT_TRUE(port.sent.empty());
    // All four sequencers share the fixture's recorder, hence one failure each.
    EXPECT_EQ(finish.calls, std::vector<bool>(4, false));
}

TEST_F(ImageTransfer, BlockSizeZero_FailsWithTextBeforeErasing)
{
    Make(false);
    // The number of blocks comes from a division by this value, so it has to be refused before the
    // first erase.
    instrument.flash = {{0x400, 0}};
    Run(Image(100));
    EXPECT_EQ(progress.messages, std::vector<std::string>{"ERROR: Instrument reports a flash block size of 0."});
    // The query is the last frame: no erase, no begin.
    EXPECT_EQ(IdsOf(kIT), std::vector<uint32_t>{kQryInfo});
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(it->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{false}) << "the owner hears of the failure once";
}

TEST_F(ImageTransfer, SecondStart_IsRefused)
{
    Make(false);
    data = Image(100);
    ASSERT_TRUE(it->Start(data.data(), 100));
    // The refusal must leave the run in progress alone: no second query is sent and the state is
    // still that of the first.
    EXPECT_FALSE(it->Start(data.data(), 100));
    EXPECT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(it->GetState(), CITProtocol::AwaitInfo);
}

// --- Refusals ---------------------------------------------------------------------

struct SRefusal {
    const char* name;
    uint32_t request;           // the IT request the instrument refuses
    // The complete list of texts expected, in order, ending with the error.
    std::vector<std::string> messages;
};

class Refusal : public ImageTransfer, public testing::WithParamInterface<SRefusal> {};

TEST_P(Refusal, EndsInFailedWithTextAndTellsTheOwner)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    // Any request with this id gets the result, so a refused erase already fails at block 0. The
    // value keeps both bytes of the 16-bit result in use.
    instrument.refuse[GetParam().request] = 0x8001;
    Run(Image(20));

    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    // The refused request is the last one on the wire, so no closing request follows either.
    EXPECT_EQ(IdsOf(kIT).back(), GetParam().request) << "nothing is sent after the refusal";
    EXPECT_FALSE(it->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{false});
    EXPECT_EQ(progress.messages, GetParam().messages);
}

// "Sending update..." is already shown when the begin request is refused, as the text comes before
// that acknowledgement. A refused erase never gets so far.
INSTANTIATE_TEST_SUITE_P(
    ImageTransfer, Refusal,
    testing::Values(
        SRefusal{"Erase", kReqErase, {"Freeing space for update...", "ERROR: Instrument refused to erase flash block 0."}},
        SRefusal{"XfrBegin", kReqXfrBegin,
                 {"Freeing space for update...", "Sending update...", "ERROR: Unable to initiate data transfer."}},
        SRefusal{"XfrData", kReqXfrData,
                 {"Freeing space for update...", "Sending update...", "ERROR: Instrument refused the update data."}},
        SRefusal{"XfrEnd", kReqXfrEnd,
                 {"Freeing space for update...", "Sending update...",
                  "ERROR: Instrument rejected the checksum of the update."}}),
    [](const testing::TestParamInfo<SRefusal>& info) { return std::string(info.param.name); });

TEST_F(ImageTransfer, EmptyFlashList_FailsWithText)
{
    Make(false);
    // All three lists of the reply then have the count 0, and there is no address or block size to
    // work with.
    instrument.flash = {};
    Run(Image(100));
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_EQ(progress.messages,
              std::vector<std::string>{"ERROR: Instrument reports no flash memory to write the update to."});
    EXPECT_EQ(IdsOf(kIT), std::vector<uint32_t>{kQryInfo});
    EXPECT_FALSE(it->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{false}) << "the owner hears of the failure once";
}

// --- Timeouts -----------------------------------------------------------------------

struct SSilence {
    const char* name;
    uint32_t request;     // left unanswered
    // The state in which the sequencer must be resting when its request goes unanswered.
    CITProtocol::EState waiting;
    uint32_t lateReply;   // then arrives after the timer expired
    std::string lateText;
};

class Silence : public ImageTransfer, public testing::WithParamInterface<SSilence> {};

TEST_P(Silence, TimeoutText_ThenLateReplyIsOutOfTurnWithState2)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kIT, GetParam().request}};
    Run(Image(20));
    // Makes sure the timer expires in the intended wait and not in an earlier one.
    ASSERT_EQ(it->GetState(), GetParam().waiting);
    const size_t sent = port.sent.size();

    // Runs the reply timeout at once; waiting for the real one would take 20 seconds per case.
    ASSERT_TRUE(it->ExpireNow());
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_EQ(progress.messages.back(), "ERROR: Timeout: No reply from synth");

    // The information reply needs its lists; every other late reply is a 16-bit result.
    const Frame late = GetParam().lateReply == kRpyInfo ? ItInfo({{0x400, 8}}) : ItAck(GetParam().lateReply, 0);
    port.Receive(late);
    EXPECT_EQ(progress.messages.back(), GetParam().lateText);
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    // A late reply that looks like an acceptance must not set the failed transfer going again.
    EXPECT_EQ(port.sent.size(), sent);
    EXPECT_FALSE(it->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{false}) << "the owner hears of the failure once";
}

// The number in each text is the state as an integer. It is 2, Failed, in all five rows because
// the timeout came first; the same replies before the timeout would be the ones expected.
INSTANTIATE_TEST_SUITE_P(
    ImageTransfer, Silence,
    testing::Values(
        SSilence{"Info", kQryInfo, CITProtocol::AwaitInfo, kRpyInfo,
                 "Unexpected CRpyInfo message. State seems broken (2)."},
        SSilence{"Erase", kReqErase, CITProtocol::AwaitErase, kAckErase,
                 "Unexpected CAckErase message. State seems broken (2)."},
        SSilence{"XfrBegin", kReqXfrBegin, CITProtocol::AwaitXfrBegin, kAckXfrBegin,
                 "Unexpected CAckXfrBegin message. State seems broken (2)."},
        SSilence{"XfrData", kReqXfrData, CITProtocol::AwaitXfrData, kAckXfrData,
                 "Unexpected CAckXfrData message. State seems broken (2)."},
        SSilence{"XfrEnd", kReqXfrEnd, CITProtocol::AwaitXfrEnd, kAckXfrEnd,
                 "Unexpected CAckXfrEnd message. State seems broken (2)."}),
    [](const testing::TestParamInfo<SSilence>& info) { return std::string(info.param.name); });

TEST_F(ImageTransfer, ReplyTimer_Is20SecondsPerRequest)
{
    Make(false);
    data = Image(100);
    it->Start(data.data(), 100);
    EXPECT_TRUE(it->IsRunning());
    // One-shot, so an unanswered request times out once and does not fire again after the failure.
    EXPECT_TRUE(it->IsOneShot());
    EXPECT_EQ(it->GetInterval(), 20000);
}

// --- Out-of-turn replies ---------------------------------------------------------------

struct SOutOfTurn {
    const char* name;
    // Left unanswered, which holds the sequencer in the wait that the number in text stands for.
    uint32_t stopBefore;  // the request the instrument does not answer yet
    Frame reply;          // what arrives instead
    std::string text;
};

class OutOfTurn : public ImageTransfer, public testing::WithParamInterface<SOutOfTurn> {};

TEST_P(OutOfTurn, TextNamesTheMessageAndState_ThenFailed)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kIT, GetParam().stopBefore}};
    Run(Image(20));
    const size_t sent = port.sent.size();

    port.Receive(GetParam().reply);
    EXPECT_EQ(progress.messages.back(), GetParam().text);
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    // The unexpected reply must not be taken for the awaited one; otherwise the next request would
    // follow.
    EXPECT_EQ(port.sent.size(), sent);
    EXPECT_FALSE(it->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{false}) << "the owner hears of the failure once";
}

// The numbers are the states' integer values: 9 awaiting the information, 11 an erase, 12 the
// begin, 14 data and 15 the end acknowledgement. Reordering the state enumeration changes these
// texts.
INSTANTIATE_TEST_SUITE_P(
    ImageTransfer, OutOfTurn,
    testing::Values(
        SOutOfTurn{"EraseAckWhileAwaitingInfo", kQryInfo, ItAck(kAckErase, 0),
                   "Unexpected CAckErase message. State seems broken (9)."},
        SOutOfTurn{"InfoWhileErasing", kReqErase, ItInfo({{0x400, 8}}),
                   "Unexpected CRpyInfo message. State seems broken (11)."},
        SOutOfTurn{"DataAckWhileErasing", kReqErase, ItAck(kAckXfrData, 0),
                   "Unexpected CAckXfrData message. State seems broken (11)."},
        SOutOfTurn{"EndAckWhileBeginning", kReqXfrBegin, ItAck(kAckXfrEnd, 0),
                   "Unexpected CAckXfrEnd message. State seems broken (12)."},
        SOutOfTurn{"SecondBeginAckWhileSendingData", kReqXfrData, ItAck(kAckXfrBegin, 0),
                   "Unexpected CAckXfrBegin message. State seems broken (14)."},
        SOutOfTurn{"EraseAckWhileEnding", kReqXfrEnd, ItAck(kAckErase, 0),
                   "Unexpected CAckErase message. State seems broken (15)."}),
    [](const testing::TestParamInfo<SOutOfTurn>& info) { return std::string(info.param.name); });

TEST_F(ImageTransfer, ReplyWhileStartingUI_IsOutOfTurnWithState3)
{
    Make(true);
    // With the UI query unanswered no IT request has gone out yet, so any IT reply is out of turn.
    instrument.silent = {{kUI, kUIQryInfo}};
    Run(Image(20));
    ASSERT_EQ(it->GetState(), CITProtocol::StartingUI);
    port.Receive(ItInfo({{0, 4}}));
    // The single text so far: "Freeing space for update..." does not appear before the UI session
    // is settled.
    EXPECT_EQ(progress.messages, std::vector<std::string>{"Unexpected CRpyInfo message. State seems broken (3)."});
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    // The UI answer that follows adds nothing: the failure has been told.
    port.Receive(UiInfo(0, {{0, 2}}));
    // The UI client may report through the event loop, so what it queued has to be delivered
    // before counting the messages.
    Flush();
    EXPECT_EQ(progress.messages.size(), 1u);
    EXPECT_TRUE(SentOf(kIT).empty());
}

// A failure while the UI session starts is told once: the UI client's
// answer to the request it still had outstanding adds nothing.
class FailureWhileStartingUI : public ImageTransfer, public testing::WithParamInterface<uint32_t> {};

TEST_P(FailureWhileStartingUI, PortError_ToldOnce_NothingMoreSent)
{
    Make(true);
    // The parameter is the UI request left open, so the failure strikes once with the query
    // outstanding and once with the begin request.
    instrument.silent = {{kUI, GetParam()}};
    Run(Image(20));
    ASSERT_EQ(it->GetState(), CITProtocol::StartingUI);
    const size_t sent = port.sent.size();

    port.NotifyError(Tarn::Port::PortError{19, 0});
    // The UI client gives up its open request through the event loop. The sequencer has failed by
    // then and must neither speak again nor start erasing.
    Flush();
    EXPECT_EQ(progress.messages, std::vector<std::string>{"CITProtocol::OnError 19 (Test port error 19)"});
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_EQ(port.sent.size(), sent);
    EXPECT_TRUE(SentOf(kIT).empty());
}

INSTANTIATE_TEST_SUITE_P(ImageTransfer, FailureWhileStartingUI, testing::Values(kUIQryInfo, kUIReqBegin),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             // Test names must be valid and unique, so the two ids are turned into
                             // words.
                             return std::string(info.param == kUIQryInfo ? "AwaitingDisplays" : "AwaitingBegin");
                         });

TEST_F(ImageTransfer, UICallbacksOutsideStartingUI_AreOutOfTurn)
{
    Make(false);
    data = Image(20);
    it->Start(data.data(), 10);
    Tarn::Protocol::UI::DisplayTable table{};
    // Called directly, since without a UI no client would do so. The method's spelling also
    // appears in the text checked below and must agree with it.
    it->OnInfoRecevied(false, 1, table);
    EXPECT_EQ(progress.messages.back(), "Unexpected OnInfoRecevied. State seems broken (9).");
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);

    CRecordingProgress p2;
    std::vector<uint8_t> buffer(4118);
    CITProtocol other(&port, finish, p2, buffer.data(), 4118, false);
    // This sequencer was not started, so the text shows state 0. A callback out of turn fails it
    // all the same.
    other.AfterUIBegin(false);
    EXPECT_EQ(p2.messages, std::vector<std::string>{"Unexpected AfterUIBegin. State seems broken (0)."});
    EXPECT_EQ(other.GetState(), CITProtocol::Failed);
}

TEST_F(ImageTransfer, StrayResetAcknowledgement_KeepsTheReplyTimerRunning)
{
    Make(false);
    instrument.silent = {{kIT, kReqErase}};
    Run(Image(100));
    ASSERT_EQ(it->GetState(), CITProtocol::AwaitErase);
    // No request of this conversation is answered by a reset acknowledgement, so it must be passed
    // over.
    port.Receive(ItAck(kAckReset, 0));
    // Had the stray message stopped the timer, an erase acknowledgement that got lost would leave
    // the sequencer waiting for ever.
    EXPECT_TRUE(it->IsRunning());
    EXPECT_EQ(it->GetState(), CITProtocol::AwaitErase);
    EXPECT_EQ(progress.messages.size(), 1u);
}

// --- Port errors -------------------------------------------------------------------------

TEST_F(ImageTransfer, PortErrorDuringTransfer_TextWithCodeAndPortText_Failed)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kIT, kReqXfrData}};
    Run(Image(20));
    // The text shows the first value and the port's words for it; the second value, 5, does not
    // appear.
    port.NotifyError(Tarn::Port::PortError{19, 5});
    EXPECT_EQ(progress.messages.back(), "CITProtocol::OnError 19 (Test port error 19)");
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(it->IsRunning()) << "no timeout text after the error";
    EXPECT_EQ(finish.calls, std::vector<bool>{false}) << "the owner hears of the failure once";
}

// --- The instrument goes away ------------------------------------------------------

TEST_F(ImageTransfer, Disconnect_EndsTheSequenceQuietly_NoTimerAndLaterPipeErrorsSayNothing)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kIT, kReqXfrData}};
    Run(Image(20));
    ASSERT_TRUE(it->IsRunning());
    // A snapshot, so that the comparison below shows that neither the disconnect nor the later
    // error added a text.
    const auto messages = progress.messages;
    port.NotifyDisconnect();
    // Failed without a text or a finish call, unlike every other failure here. It is this state
    // that silences the pipe errors which follow.
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(it->IsRunning()) << "no timeout text 20 s after the lost contact";
    // The pipes of an instrument that has left fail afterwards.
    port.NotifyError(Tarn::Port::PortError{21, 19});
    EXPECT_EQ(progress.messages, messages);
    EXPECT_TRUE(finish.calls.empty()) << "the owner hears of the lost contact from the port";
}

TEST_F(ImageTransfer, DisconnectWhileClosingTheUI_NoTimerLeftAndNoLateFinish)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kUI, kUIReqEnd}};
    Run(Image(20));
    // The state turns to Done with the last IT acknowledgement, while the UI's closing request is
    // still open.
    ASSERT_EQ(it->GetState(), CITProtocol::Done);
    ASSERT_NE(it->UIClient(), nullptr);
    ASSERT_TRUE(it->UIClient()->IsRunning());
    port.NotifyDisconnect();
    EXPECT_FALSE(it->UIClient()->IsRunning());
    // Delivered after the disconnect on purpose: this queued report is what would otherwise bring
    // a late finish call.
    Flush(); // the UI client's failure report of its closing request
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    // The image was written, yet no success is reported after the contact is lost. A mere port
    // error at the same point, tested further below, does lead to the finish call.
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(ImageTransfer, CorruptReply_IsACrcErrorThatEndsTheTransfer)
{
    Make(false);
    data = Image(100);
    it->Start(data.data(), 100);
    Frame reply = ItInfo({{0x400, 8}});
    // Changes the third address byte from 04 to 05. Length, protocol and id stay intact, so the
    // checksum alone can catch it.
    reply[20] ^= 0x01;
    EXPECT_EQ(port.Receive(reply), Tarn::Port::kPortCrcError);
    // The port reports the bad frame to every handler.
    port.NotifyError(Tarn::Port::PortError{Tarn::Port::kPortCrcError, 0});
    EXPECT_EQ(progress.messages.back(), "CITProtocol::OnError 2 (Message CRC error)");
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
}

TEST_F(ImageTransfer, SendFailure_EndsTheTransferWithoutWaiting)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kIT, kReqErase}};
    Run(Image(20));
    // Set after Run, so the query and the first erase request still go out.
    port.failSends = true;
    // Twenty bytes in blocks of 8 need three erases, so this acknowledgement makes the sequencer
    // send the next one, and that send fails inside the call.
    port.Receive(ItAck(kAckErase, 0));
    // Told once, by the port's notification during the send.
    EXPECT_EQ(progress.messages,
              (std::vector<std::string>{"Freeing space for update...", "CITProtocol::OnError 6 (Send failed)"}));
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(it->IsRunning());
}

TEST_F(ImageTransfer, SendFailureOfFirstUIRequest_StartReportsFailure)
{
    Make(true);
    port.failSends = true;
    data = Image(20);
    // With a UI the first request is the UI query. Its failure must reach the caller at once, not
    // with the UI client's later report.
    EXPECT_FALSE(it->Start(data.data(), 10));
    EXPECT_EQ(progress.messages, std::vector<std::string>{"CITProtocol::OnError 6 (Send failed)"});
    // The UI client's own failure report comes later and adds nothing.
    Flush();
    EXPECT_EQ(progress.messages.size(), 1u);
    EXPECT_EQ(it->GetState(), CITProtocol::Failed);
}

TEST_F(ImageTransfer, PortErrorAfterDone_IsIgnored)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    Run(Image(20));
    ASSERT_EQ(it->GetState(), CITProtocol::Done);
    const auto messages = progress.messages;
    port.NotifyError(Tarn::Port::PortError{21, 0});
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    // A finished update must not be followed by an error text about a port that is no longer
    // needed.
    EXPECT_EQ(progress.messages, messages);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

TEST_F(ImageTransfer, DuplicateEndAcknowledgementAfterDone_IsToldButDoesNotUndoTheSuccess)
{
    Make(false, 30);
    instrument.flash = {{0x400, 8}};
    Run(Image(20));
    ASSERT_EQ(it->GetState(), CITProtocol::Done);
    port.Receive(ItAck(kAckXfrEnd, 0));
    // State 1 is Done. The message is reported like any other out of turn, but Done is final and
    // is not replaced by Failed.
    EXPECT_EQ(progress.messages.back(), "Unexpected CAckXfrEnd message. State seems broken (1).");
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

TEST_F(ImageTransfer, PortErrorWhileClosingTheUI_StillFinishesOnce)
{
    Make(true, 30);
    instrument.flash = {{0x400, 8}};
    instrument.silent = {{kUI, kUIReqEnd}};
    Run(Image(20));
    ASSERT_EQ(it->GetState(), CITProtocol::Done);
    // Done but not told: the finish call is held back while the UI session is closing.
    EXPECT_TRUE(finish.calls.empty());
    port.NotifyError(Tarn::Port::PortError{19, 0});
    // The UI client reports its failure through the event loop, so the call arrives after
    // NotifyError has returned; the loop is pumped until it does.
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !finish.calls.empty(); }));
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    EXPECT_EQ(it->GetState(), CITProtocol::Done);
    // The sequencer itself stays quiet about the error, since its own part was over.
    EXPECT_EQ(progress.messages, (std::vector<std::string>{"Freeing space for update...", "Sending update..."}));
}

// --- Lifetime -----------------------------------------------------------------------------

TEST_F(ImageTransfer, Destruction_TakesItselfAndItsUIClientOffThePort)
{
    Make(true);
    data = Image(20);
    it->Start(data.data(), 10);
    // Checked beforehand, as the frames below would prove nothing if the handlers had not been
    // filed with the port.
    ASSERT_TRUE(port.IsRegistered(it.get()));
    ASSERT_TRUE(port.IsRegistered(it->UIClient()));
    it.reset();
    // Frames for IT and UI now reach nobody.
    EXPECT_EQ(port.Receive(ItInfo({{0, 4}})), 0);
    EXPECT_EQ(port.Receive(UiInfo(0, {{0, 2}})), 0);
    EXPECT_TRUE(progress.messages.empty());
}

TEST_F(ImageTransfer, DestroyingAnOldSequencer_LeavesTheNewOneFiled)
{
    Make(false);
    std::vector<uint8_t> buffer(4118);
    auto next = std::make_unique<CITProtocol>(&port, finish, progress, buffer.data(), 4118, false);
    // Both sequencers serve the same protocol, so from here on the new one is filed for it.
    port.Register(next.get());
    // The old one may take itself off the port but not whatever is filed under its protocol;
    // otherwise the new sequencer would get no more replies.
    it.reset();
    EXPECT_TRUE(port.IsRegistered(next.get()));
}

} // namespace
