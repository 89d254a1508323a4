// Arbitrary payloads for every (protocol, id) of IT, Ctrl and UI through the
// real port checks and the real OnMessage of each handler base, and UI
// replies through the UI client in each of its waiting states.
//
// Input layout:
//   byte 0  bits 0-1: protocol (0 IT, 1 Ctrl, 2 UI, 3 UI client)
//           bit 2:    hand the frame to OnMessage directly with a header whose
//                     payload length comes from byte 3 (a port that lies)
//           bit 3:    UI client: a port error after the frame
//   byte 1  protocol version (0..3)
//   byte 2  message id (0..31: every id and some unknown ones)
//   byte 3  UI client: situation (0 ready, 1 info, 2 begin, 3 end asked for);
//           direct mode: payload length claimed by the header
//   rest    payload
//
// A decoded data pointer must lie inside the received frame; the handlers
// read every byte it covers, so ASan sees any stray pointer. Every decoded
// message is encoded again (exercising the encoders on decoded values).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>

#include "port/port_usb_base.h"
#include "protocol/crc16.h"
#include "protocol/ctrl/ctrl_base.h"
#include "protocol/it/it_base.h"
#include "protocol/ui/ui_base.h"
#include "protocol/ui/ui_protocol.h"

namespace {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CMsgBase;
using Tarn::Port::FrameHeader;
using Tarn::Port::PortError;

// The received frame of the current input.
const uint8_t* g_frameBegin = nullptr;
const uint8_t* g_frameEnd = nullptr;
volatile uint32_t g_sink = 0;

class CFuzzPort : public Tarn::Port::CPortUSBBase {
public:
    int32_t Send(Tarn::Port::CProtocolBase*, CBitBuffer& buffer) override { return buffer.Failed() ? -1 : 0; }
    int32_t SendSync(Tarn::Port::CProtocolBase* handler, CBitBuffer& buffer) override
    {
        return Send(handler, buffer);
    }
    uint32_t MaxMessageSize() const override { return 4096; }
    std::string PortErrorText(const PortError&) const override { return "fuzz"; }
};

void CheckData(const uint8_t* data, uint32_t length)
{
    if (data == nullptr) {
        if (length != 0)
            __builtin_trap();
        return;
    }
    if (data < g_frameBegin || data > g_frameEnd || length > static_cast<size_t>(g_frameEnd - data))
        __builtin_trap();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum += data[i];
    g_sink = g_sink + sum;
}

// Encodes a decoded message again into a scratch buffer big enough for any
// frame the message can describe.
void EncodeAgain(CMsgBase& msg)
{
    static std::vector<uint8_t> scratch(1 << 17);
    CBitBuffer buffer(scratch.data(), static_cast<uint32_t>(scratch.size() * 8));
    g_sink = g_sink + msg.Encode(buffer);
}

template <class TMsg>
void Touch(const TMsg& msg)
{
    TMsg copy = msg;
    EncodeAgain(copy);
}

namespace IT = Tarn::Protocol::IT;
namespace Ctrl = Tarn::Protocol::Ctrl;
namespace UI = Tarn::Protocol::UI;

class CITSink : public IT::CITBase {
public:
    explicit CITSink(Tarn::Port::CPortBase* port) : CITBase(port, IT::kProtocolVersion) {}
    void OnReqUpdRefChecksum(const IT::CReqUpdRefChecksum& m) override { Touch(m); }
    void OnReqChecksum(const IT::CReqChecksum& m) override { Touch(m); }
    void OnReqMemWrite(const IT::CReqMemWrite& m) override
    {
        CheckData(m.data, m.length);
        Touch(m);
    }
    void OnReqMemDump(const IT::CReqMemDump& m) override { Touch(m); }
    void OnReqReset(const IT::CReqReset& m) override { Touch(m); }
    void OnReqErase(const IT::CReqErase& m) override { Touch(m); }
    void OnReqXfrEnd(const IT::CReqXfrEnd& m) override { Touch(m); }
    void OnReqXfrData(const IT::CReqXfrData& m) override
    {
        CheckData(m.data, m.length);
        Touch(m);
    }
    void OnReqXfrBegin(const IT::CReqXfrBegin& m) override { Touch(m); }
    void OnQryInfo(const IT::CQryInfo& m) override { Touch(m); }
    void OnAckUpdRefChecksum(const IT::CAckUpdRefChecksum& m) override { Touch(m); }
    void OnRpyChecksum(const IT::CRpyChecksum& m) override { Touch(m); }
    void OnAckMemWrite(const IT::CAckMemWrite& m) override { Touch(m); }
    void OnAckMemDump(const IT::CAckMemDump& m) override
    {
        CheckData(m.data, m.length);
        Touch(m);
    }
    void OnAckReset(const IT::CAckReset& m) override { Touch(m); }
    void OnAckErase(const IT::CAckErase& m) override { Touch(m); }
    void OnAckXfrEnd(const IT::CAckXfrEnd& m) override { Touch(m); }
    void OnAckXfrData(const IT::CAckXfrData& m) override { Touch(m); }
    void OnAckXfrBegin(const IT::CAckXfrBegin& m) override { Touch(m); }
    void OnRpyInfo(const IT::CRpyInfo& m) override
    {
        for (const IT::SMemoryList& list : m.lists)
            if (list.count > IT::SMemoryList::kMaxAreas)
                __builtin_trap();
        Touch(m);
    }
};

class CCtrlSink : public Ctrl::CCtrlBase {
public:
    explicit CCtrlSink(Tarn::Port::CPortBase* port) : CCtrlBase(port) {}
    void OnReqSetSerial(const Ctrl::CReqSetSerial& m) override { Touch(m); }
    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& m) override { Touch(m); }
    void OnReqBoot(const Ctrl::CReqBoot& m) override { Touch(m); }
    void OnReqReboot(const Ctrl::CReqReboot& m) override { Touch(m); }
    void OnQryProtocol(const Ctrl::CQryProtocol& m) override { Touch(m); }
    void OnQryVersion(const Ctrl::CQryVersion& m) override { Touch(m); }
    void OnAckSetSerial(const Ctrl::CAckSetSerial& m) override { Touch(m); }
    void OnRpyVersionSpec(const Ctrl::CRpyVersionSpec& m) override { Touch(m); }
    void OnRpyProtocol(const Ctrl::CRpyProtocol& m) override
    {
        for (uint32_t n = 0; n < 20; ++n)
            g_sink = g_sink + m.IsSupported(n) + m.GetVersion(n);
        Touch(m);
    }
    void OnRpyVersion(const Ctrl::CRpyVersion& m) override { Touch(m); }
};

class CUISink : public UI::CUIBase {
public:
    explicit CUISink(Tarn::Port::CPortBase* port) : CUIBase(port) {}
    void OnReqProgress(const UI::CReqProgress& m) override { Touch(m); }
    void OnReqText(const UI::CReqText& m) override
    {
        if (m.Text().size() > UI::CReqText::kMaxText)
            __builtin_trap();
        Touch(m);
    }
    void OnQryInfo(const UI::CQryInfo& m) override { Touch(m); }
    void OnReqEnd(const UI::CReqEnd& m) override { Touch(m); }
    void OnReqBegin(const UI::CReqBegin& m) override { Touch(m); }
    void OnRpyInfo(const UI::CRpyInfo& m) override
    {
        if (m.count > UI::kMaxDisplays)
            __builtin_trap();
        Touch(m);
    }
    void OnAckEnd(const UI::CAckEnd& m) override { Touch(m); }
    void OnAckBegin(const UI::CAckBegin& m) override { Touch(m); }
};

// The UI client's user: counts answers; exactly one per request.
class CFinishCount : public Brom::Protocol::UI::IUIFinish {
public:
    void AfterUIBegin(bool) override { ++answers; }
    void AfterUIEnd(bool) override { ++answers; }
    void OnInfoRecevied(bool, uint32_t count, const UI::DisplayTable&) override
    {
        if (count > UI::kMaxDisplays)
            __builtin_trap();
        ++answers;
    }
    int answers = 0;
};

std::vector<uint8_t> MakeFrame(uint32_t protocol, uint32_t version, uint32_t id, const uint8_t* payload,
                               size_t size)
{
    std::vector<uint8_t> frame;
    frame.reserve(size + 18);
    auto u32 = [&frame](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<uint8_t>(v >> shift));
    };
    u32(static_cast<uint32_t>(size + 18));
    u32(protocol);
    u32(version);
    u32(id);
    frame.insert(frame.end(), payload, payload + size);
    const uint16_t crc = Tarn::Port::Crc16(frame.data(), static_cast<uint32_t>(frame.size()), 0xFFFF);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

// Exactly sized heap copy, so that ASan sees a read one byte past the frame.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& bytes)
{
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The UI client's timer and its deferred failure reports need wx.
    wxAppConsole::SetInstance(new wxAppConsole);
    int argc = 1;
    char name[] = "fuzz_protocol_messages";
    char* argv[] = {name, nullptr};
    return wxEntryStart(argc, argv) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 70000)
        return 0;
    const uint32_t selector = data[0] & 3;
    const bool direct = (data[0] & 4) != 0;
    const bool portError = (data[0] & 8) != 0;
    const uint32_t version = data[1] & 3;
    const uint32_t id = data[2] & 31;
    const uint8_t extra = data[3];
    const uint8_t* payload = data + 4;
    const size_t payloadSize = size - 4;

    static const uint32_t kNumbers[] = {IT::kProtocolNumber, Ctrl::kProtocolNumber, UI::kProtocolNumber,
                                        UI::kProtocolNumber};
    const uint32_t protocol = kNumbers[selector];
    const std::vector<uint8_t> frame = MakeFrame(protocol, version, id, payload, payloadSize);
    std::unique_ptr<uint8_t[]> bytes = Exact(frame);
    g_frameBegin = bytes.get();
    g_frameEnd = bytes.get() + frame.size();
    CBitBuffer buffer(bytes.get(), static_cast<uint32_t>(frame.size() * 8));

    CFuzzPort port;
    if (selector < 3) {
        CITSink it(&port);
        CCtrlSink ctrl(&port);
        CUISink ui(&port);
        port.Register(&it);
        port.Register(&ctrl);
        port.Register(&ui);
        if (direct) {
            // A header that disagrees with the buffer must not lead the
            // decoder outside it.
            buffer.SetPos(16 * 8);
            const FrameHeader header{protocol, version, id, extra};
            Tarn::Port::CProtocolBase* handlers[] = {&it, &ctrl, &ui};
            handlers[selector]->OnMessage(buffer, header);
        } else if (port.ReceiveFrame(buffer) != 0) {
            __builtin_trap(); // a well-formed frame must pass the port's checks
        }
        port.Unregister(&it);
        port.Unregister(&ctrl);
        port.Unregister(&ui);
        return 0;
    }

    // The UI client in one of its situations receives the frame.
    CFinishCount finish;
    {
        Brom::Protocol::UI::CUIProtocol client(&port, finish);
        int asked = 0;
        switch (extra & 3) {
        case 0:
            break;
        case 1:
            asked = client.QueryInfo() == 0;
            break;
        case 2:
            asked = client.Begin() == 0;
            break;
        case 3:
            asked = client.End() == 0;
            break;
        }
        port.ReceiveFrame(buffer);
        if (portError)
            port.NotifyError(PortError{19, 0});
        if (client.IsRunning())
            client.ExpireNow();
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        // Every request is answered exactly once, whatever arrived.
        if (finish.answers != asked)
            __builtin_trap();
        client.ShowText("Receiving...    ");
        client.ShowProgress(100);
    }
    return 0;
}
