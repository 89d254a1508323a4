/*
 * Answers requests of the Ctrl protocol from a read-only view of the instrument. Handle decodes
 * the payload by message id and either builds a reply or notes in the outcome what the instrument
 * has to carry out, a reboot or a new serial number. The service keeps no state and changes
 * nothing itself, so the result depends on its arguments and on what the flashOs callback finds.
 */
#include "emulator/services/ctrl_service.h"

#include "emulator/codec/byte_reader.h"
#include "emulator/codec/byte_writer.h"
#include "emulator/services/it_service.h"
#include "emulator/services/service_reply.h"
#include "emulator/services/ui_service.h"

namespace Lumo::Emulator {

namespace {

// Wire values. An answer's id is its request's id plus one, except that the reboot and boot
// requests have no answer id.
enum ECtrlMessage : uint32_t {
    kCtrlQryVersion = 0, kCtrlRpyVersion = 1,
    kCtrlQryProtocol = 2, kCtrlRpyProtocol = 3,
    kCtrlReqReboot = 4, kCtrlReqBoot = 5,
    kCtrlQryVersionSpec = 6, kCtrlRpyVersionSpec = 7,
    kCtrlReqSetSerial = 8, kCtrlAckSetSerial = 9,
};

// The first byte of a version-spec reply uses these too: it repeats the selector when there is a
// version to give, else it is kSelectorNone.
constexpr uint8_t kSelectorOs = 0;
constexpr uint8_t kSelectorNone = 3;
constexpr uint8_t kSelectorBoot = 4;

SCtrlOutcome Reply(uint32_t id, std::vector<uint8_t> payload)
{
    return ReplyWith<SCtrlOutcome>(id, std::move(payload));
}

} // namespace

SCtrlOutcome CCtrlService::Handle(uint32_t id, std::span<const uint8_t> payload, const SCtrlView& view) const
{
    // Cases with fields read them first and then check ConsumedExactly once; no value may be used
    // before that check. An empty outcome, with understood false, stands for a malformed request.
    CByteReader r(payload);
    switch (id) {
    case kCtrlQryVersion: {
        if (!payload.empty())
            return {};
        CByteWriter w;
        // Fourteen bytes. The boot loader appears with its version only; its build has to be asked
        // for with the version-spec query.
        w.U8(1).U8(0).U16BE(view.running.version).U8(static_cast<uint8_t>(view.mode)).U8(0)
            .U16BE(view.running.build).U16BE(view.boot.version).U32BE(view.serialNumber);
        return Reply(kCtrlRpyVersion, w.Take());
    }
    case kCtrlQryProtocol: {
        if (!payload.empty())
            return {};
        // Collected apart because the count goes out first but is known only at the end. With IT
        // and UI offered the payload is a 3 and three pairs, seven bytes; with neither it is a 1
        // and the Ctrl pair.
        CByteWriter pairs;
        uint8_t count = 0;
        // Ascending protocol numbers.
        if (view.offersIt) {
            pairs.U8(kItProtocol).U8(kItVersion);
            ++count;
        }
        if (view.offersUi) {
            pairs.U8(kUiProtocol).U8(kUiVersion);
            ++count;
        }
        pairs.U8(kCtrlProtocol).U8(kCtrlVersion);
        ++count;
        return Reply(kCtrlRpyProtocol, CByteWriter().U8(count).Bytes(pairs.Data()).Take());
    }
    case kCtrlReqReboot: {
        const uint8_t mode = r.ReadU8();
        if (!r.ConsumedExactly())
            return {};
        SCtrlOutcome out;
        if (mode == static_cast<uint8_t>(EMode::Os))
            out.reboot = EMode::Os;
        else if (mode == static_cast<uint8_t>(EMode::Update))
            out.reboot = EMode::Update;
        else
            return {}; // no such mode: the instrument stays
        out.understood = true; // no reply: the instrument leaves the bus
        return out;
    }
    case kCtrlQryVersionSpec: {
        const uint8_t selector = r.ReadU8();
        if (!r.ConsumedExactly())
            return {};
        CByteWriter w;
        // In OS mode the running software is the answer, so flash is not read. In any other mode
        // flash is asked only for the OS selector, and only if the callback is set, as calling an
        // empty std::function throws.
        std::optional<SSoftwareVersion> os;
        if (view.mode == EMode::Os)
            os = view.running;
        else if (selector == kSelectorOs && view.flashOs)
            os = view.flashOs();
        // An OS query in update mode with no OS found in flash ends in the last branch and sends
        // 03 FF FF FF FF.
        if (selector == kSelectorOs && os)
            w.U8(kSelectorOs).U16BE(os->version).U16BE(os->build);
        else if (selector == kSelectorBoot)
            w.U8(kSelectorBoot).U16BE(view.boot.version).U16BE(view.boot.build);
        else
            w.U8(kSelectorNone).U16BE(0xFFFF).U16BE(0xFFFF);
        return Reply(kCtrlRpyVersionSpec, w.Take());
    }
    case kCtrlReqSetSerial: {
        const uint32_t serial = r.ReadU32BE();
        if (!r.ConsumedExactly())
            return {};
        // The acknowledgement and the new number travel in one outcome; the caller has to store
        // the number, since the view is constant.
        SCtrlOutcome out = Reply(kCtrlAckSetSerial, CByteWriter().U8(0).Take());
        out.serialNumber = serial;
        return out;
    }
    default:
        // Replies, unknown ids, and CReqBoot: this firmware starts no code
        // that the host put into memory.
        return {};
    }
}

} // namespace Lumo::Emulator
