// The sequencer's work per data acknowledgement: copy the next chunk, add it
// to the closing checksum, encode the frame (byte by byte, then the CRC) and
// hand it to the port. All of it runs on the GUI thread between two USB
// transfers. Goal: a 64 KiB chunk in well under a millisecond, so the window
// stays responsive and the host never holds up the instrument.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <wx/init.h>

#include "engine/progress.h"
#include "port/port_usb_base.h"
#include "protocol/crc16.h"
#include "protocol/protocol_base.h"
#include "transfer/image_transfer.h"

namespace {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CProtocolBase;
using Tarn::Port::PortError;

// The USB frame format with a device that takes every frame at once.
class CSinkPort : public Tarn::Port::CPortUSBBase {
public:
    int32_t Send(CProtocolBase*, CBitBuffer& buffer) override
    {
        bytes += buffer.GetPos() / 8;
        return m_sequence++;
    }
    int32_t SendSync(CProtocolBase* handler, CBitBuffer& buffer) override { return Send(handler, buffer); }
    uint32_t MaxMessageSize() const override { return 65536 + 22; }
    std::string PortErrorText(const PortError&) const override { return "Success"; }

    // Runs a received frame through the real checks and dispatch.
    void Receive(std::vector<uint8_t> frame)
    {
        CBitBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
        ReceiveFrame(buffer);
    }

    uint64_t bytes = 0;

private:
    int32_t m_sequence = 0;
};

class CNoProgress : public IProgress {
public:
    void SetPercent(int) override {}
    void ShowMessage(const wxString&) override {}
    void ShowStatus(const wxString&) override {}
    void ShowVersion(const wxString&) override {}
    void EnableUpdate(bool) override {}
};

class CNoFinish : public IITFinish {
public:
    void ITProtocolFinished(bool) override {}
};

std::vector<uint8_t> ItFrame(uint32_t id, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> frame;
    auto u32 = [&frame](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<uint8_t>(v >> shift));
    };
    u32(static_cast<uint32_t>(payload.size() + 18));
    u32(2); // IT
    u32(1);
    u32(id);
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t crc = Tarn::Port::Crc16(frame.data(), static_cast<uint32_t>(frame.size()), 0xFFFF);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

// A sequencer brought to the data phase of a transfer of `image`.
std::unique_ptr<CITProtocol> InDataPhase(CSinkPort& port, CNoFinish& finish, CNoProgress& progress,
                                         std::vector<uint8_t>& sendBuffer, const std::vector<uint8_t>& image)
{
    auto it = std::make_unique<CITProtocol>(&port, finish, progress, sendBuffer.data(),
                                            static_cast<uint32_t>(sendBuffer.size()), false);
    port.Register(it.get());
    it->Start(image.data(), static_cast<uint32_t>(image.size()));
    // One flash area at 0 whose single block holds the whole image.
    const uint32_t block = static_cast<uint32_t>(image.size());
    port.Receive(ItFrame(1, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(block >> 24), uint8_t(block >> 16),
                             uint8_t(block >> 8), uint8_t(block), 0, 0, 0, 0}));
    port.Receive(ItFrame(9, {0, 0}));  // CAckErase
    port.Receive(ItFrame(3, {0, 0}));  // CAckXfrBegin: the first chunk goes out
    return it;
}

void BM_Sequencer_NextChunk64KiB(benchmark::State& state)
{
    CSinkPort port;
    CNoProgress progress;
    CNoFinish finish;
    std::vector<uint8_t> sendBuffer(port.MaxMessageSize());
    std::vector<uint8_t> image(64 << 20);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::vector<uint8_t> ack = ItFrame(5, {0, 0}); // CAckXfrData

    auto it = InDataPhase(port, finish, progress, sendBuffer, image);
    for (auto _ : state) {
        if (it->GetState() != CITProtocol::AwaitXfrData) {
            state.PauseTiming();
            it.reset();
            it = InDataPhase(port, finish, progress, sendBuffer, image);
            state.ResumeTiming();
        }
        port.Receive(ack);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Sequencer_NextChunk64KiB)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The reply timer is a toolkit timer: the toolkit must be up.
    wxInitializer wx;
    if (!wx.IsOk())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
