#pragma once
// What the Ctrl, IT and UI services' outcomes have in common: a request
// understood and answered with one reply.

#include <cstdint>
#include <utility>
#include <vector>

namespace Lumo::Emulator {

/// An outcome (SCtrlOutcome, SItOutcome, SUiOutcome) for a request that is
/// understood and answered with message `id` carrying `payload`.
template <class TOutcome>
TOutcome ReplyWith(uint32_t id, std::vector<uint8_t> payload)
{
    TOutcome out;
    out.understood = true;
    out.replyId = id;
    out.replyPayload = std::move(payload);
    return out;
}

} // namespace Lumo::Emulator
