#pragma once
// Records the port hands to protocol handlers.

#include <cstdint>

namespace Tarn::Port {

/// The header of a received frame, as the port hands it to OnMessage.
struct FrameHeader {
    uint32_t protocol = 0;      ///< protocol number, 0..14 (the slot it went to)
    uint32_t version = 0;       ///< protocol version of the sender
    uint32_t id = 0;            ///< message id within the protocol
    uint32_t payloadLength = 0; ///< frame length less 18 (header and CRC)
};

/// A port error as every handler's OnError receives it.
struct PortError {
    int32_t code = 0;    ///< error kind (EPortError for 0..7; concrete ports add their own)
    uint32_t detail = 0; ///< 0 for kinds 1..7; the system error number for USB errors
};

/// The error kinds every port shares.
enum EPortError : int32_t {
    kPortNoError = 0,
    kPortFailure = 1,
    kPortCrcError = 2,
    kPortBufferSizeError = 3,
    kPortUnknownProtocol = 4,
    kPortUnregisteredProtocol = 5,
    kPortSendFailed = 6,
    kPortUnknownMessage = 7,
};

} // namespace Tarn::Port
