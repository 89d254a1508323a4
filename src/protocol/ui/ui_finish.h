#pragma once
// IUIFinish: how the UI client (CUIProtocol) tells its user that an
// acknowledged request has been answered. Implemented by the user of the
// client (the image-transfer sequencer).
//
// Threads: called on the GUI thread, after the client has updated its state,
// as the last thing the client does in that call: the user may send its next
// request from inside a callback, or destroy the client.

#include <cstdint>

#include "protocol/ui/ui_messages.h"

namespace Brom::Protocol::UI {

class IUIFinish {
public:
    virtual ~IUIFinish() = default;

    /// The begin request was answered. `failed`: refused by the instrument
    /// (result not 0), no reply in time, or a port error.
    virtual void AfterUIBegin(bool failed) = 0;
    /// The end request was answered; `failed` as for AfterUIBegin.
    virtual void AfterUIEnd(bool failed) = 0;
    /// The display list arrived. On success `count` (at most 8) entries of
    /// `displays` are valid; when `failed` (refused, no reply in time, or a
    /// port error) `count` is 0.
    virtual void OnInfoRecevied(bool failed, uint32_t count,
                                const Tarn::Protocol::UI::DisplayTable& displays) = 0;
};

} // namespace Brom::Protocol::UI
