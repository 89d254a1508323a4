// Arbitrary received blocks through the port's frame checks and dispatch.
// The handler reads the whole payload through the bit buffer, so a header
// that lies about the payload would be caught by the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "port/port_usb_base.h"
#include "protocol/protocol_base.h"

namespace {

class FuzzPort : public Tarn::Port::CPortUSBBase {
public:
    int32_t Send(Tarn::Port::CProtocolBase*, Tarn::Port::CBitBuffer&) override { return -1; }
    int32_t SendSync(Tarn::Port::CProtocolBase*, Tarn::Port::CBitBuffer&) override { return -1; }
    std::string PortErrorText(const Tarn::Port::PortError&) const override { return {}; }
};

class ReadingHandler : public Tarn::Port::CProtocolBase {
public:
    ReadingHandler(Tarn::Port::CPortBase* port, uint32_t n) : CProtocolBase(port, 0), m_n(n) {}
    void OnMessage(Tarn::Port::CBitBuffer& buffer, const Tarn::Port::FrameHeader& header) override
    {
        if (header.protocol != m_n || buffer.GetPos() != 16 * 8)
            abort();
        for (uint32_t i = 0; i < header.payloadLength; ++i)
            (void)buffer.ReadU8();
        (void)DecodeTrailer(buffer);
        if (buffer.Failed() || buffer.BitsLeft() != 0)
            abort(); // the header promised bytes the frame does not hold
    }
    uint32_t ProtocolNumber() const override { return m_n; }

private:
    uint32_t m_n;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzPort port;
    static std::vector<ReadingHandler*> handlers = [] {
        std::vector<ReadingHandler*> all;
        for (uint32_t n : {2u, 6u, 7u}) {
            all.push_back(new ReadingHandler(&port, n));
            port.Register(all.back());
        }
        return all;
    }();
    std::vector<uint8_t> copy(data, data + size); // exactly the received bytes
    Tarn::Port::CBitBuffer buffer(copy.data(), static_cast<uint32_t>(copy.size() * 8));
    const int32_t kind = port.ReceiveFrame(buffer);
    if (kind != 0 && kind != 2 && kind != 3 && kind != 4)
        abort();
    return 0;
}
