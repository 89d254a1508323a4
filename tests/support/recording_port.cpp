/*
 * Takes the place of the USB transport: outgoing frames are copied into `sent`, and incoming ones
 * go through the inherited ReceiveFrame. Frame builds complete frames that a test can pass to
 * Receive, while Hex and Bytes convert between raw bytes and readable text.
 */
#include "support/recording_port.h"

#include <cctype>
#include <stdexcept>

#include "protocol/crc16.h"
#include "protocol/protocol_base.h"

namespace LumoTest {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CProtocolBase;
using Tarn::Port::PortError;

// Returns a sequence number that starts at 0 and advances only on success. A buffer that has
// already failed is reported like failSends, and nothing is recorded.
int32_t CRecordingPort::Send(CProtocolBase*, CBitBuffer& buffer)
{
    if (failSends || buffer.Failed()) {
        NotifyError(PortError{Tarn::Port::kPortSendFailed, 0});
        return -1;
    }
    const uint8_t* data = buffer.GetData();
    // The position counts bits, so 144 bits give an 18-byte frame.
    sent.emplace_back(data, data + buffer.GetPos() / 8);
    return m_sequence++;
}

int32_t CRecordingPort::SendSync(CProtocolBase* handler, CBitBuffer& buffer)
{
    return Send(handler, buffer);
}

std::string CRecordingPort::PortErrorText(const PortError& error) const
{
    return error.code == 0 ? "Success" : "Test port error " + std::to_string(error.code);
}

int32_t CRecordingPort::Receive(std::vector<uint8_t> frame)
{
    CBitBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    return ReceiveFrame(buffer);
}

std::vector<uint8_t> CRecordingPort::Frame(uint32_t protocol, uint32_t version, uint32_t id,
                                           const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> frame;
    auto u32 = [&frame](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<uint8_t>(v >> shift));
    };
    // The length covers the whole frame: four 4-byte fields and the 2-byte CRC make 18. A 3-byte
    // payload gives 21, written high byte first as 00 00 00 15.
    u32(static_cast<uint32_t>(payload.size() + 18));
    u32(protocol);
    u32(version);
    u32(id);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Computed before its own two bytes are appended, so it covers the header, length included,
    // and the payload.
    const uint16_t crc = Tarn::Port::Crc16(frame.data(), static_cast<uint32_t>(frame.size()), 0xFFFF);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Digits pair up across spaces and comments, so "1 2" gives the single byte 0x12. Throws
// std::invalid_argument on other characters or a leftover digit.
std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair; -1 means none is waiting.
    int high = -1;
    for (size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        if (c == '/' && i + 1 < hex.size() && hex[i + 1] == '/') {
            while (i < hex.size() && hex[i] != '\n')
                ++i;
            // The loop's own increment then steps over the newline. A single slash falls through
            // and is rejected as not hex.
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not hex: " + hex);
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex digit count");
    return bytes;
}

} // namespace LumoTest
