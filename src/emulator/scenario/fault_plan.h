#pragma once
// The faults of a scenario, in one place: the instrument asks this object at
// every point where a faulty instrument behaves differently from a sound one
// (a stalled request, a refused claim, a reply lost, corrupted or stalled,
// the cable pulled or the power cut in a phase, a reboot that ignores its
// mode, another build after the update) and carries out the answer. It also
// counts what its faults count (replies, requests of a phase, claims). The
// IT service's refusals are configured from here too (ApplyTo). Not
// thread-safe: the instrument calls it under its own lock.

#include <chrono>
#include <cstdint>

#include "emulator/services/it_service.h"
#include "emulator/scenario/scenario.h"
#include "usb/driver/emulated/usb_device_model.h"

namespace Lumo::Emulator {

/// What happens to a reply on its way out.
enum class EReplyFault {
    None = 0,
    Dropped = 1,   ///< never sent
    BadCrc = 2,    ///< sent with a corrupted CRC
    StallsIn = 3,  ///< bulk IN halts before it; it waits behind the halt
};

/// What happens to a request on its arrival.
enum class ERequestFault {
    None = 0,
    Unplugged = 1, ///< the cable is pulled before it is acted on; plugged in again later
    PowerLost = 2, ///< the power fails while it is carried out; off until plugged in
};

class CFaultPlan {
public:
    explicit CFaultPlan(const SScenario& scenario);

    /// The IT service's refusals and flash list.
    void ApplyTo(SItConfig& config) const;

    // --- identity and bus ---

    /// The device has a serial-number string and an interface string (in
    /// update mode or in the OS).
    bool HasSerialString(bool updateMode) const;
    /// A vendor-specific trace interface comes before the control interface.
    bool HasTraceInterfaceFirst() const;
    /// The request, `sinceAttach` after the device came onto the bus, is
    /// never answered (the boot loader is still starting).
    bool IgnoresControl(const SSetup& setup, std::chrono::microseconds sinceAttach) const;
    /// The control interface has an interrupt IN endpoint.
    bool HasInterruptEndpoint() const;
    /// Update mode offers the protocol (IT, UI) at all.
    bool OffersInUpdateMode(uint32_t protocol) const;
    /// The control request stalls instead of being answered.
    bool StallsControl(const SSetup& setup) const;
    /// Another application holds the interface for this claim (counts it).
    bool RefusesClaim();
    /// Powers up in update mode, even with a bootable image in flash.
    bool StartsInUpdateMode() const;

    // --- requests and replies ---

    /// What happens to an offered request of `protocol` (counts the
    /// requests of the faulty phase).
    ERequestFault OnRequest(uint32_t protocol, uint32_t messageId);
    /// The power fails during the reboot into the OS (once).
    bool LosesPowerAtOsReboot();
    /// What happens to the reply to bulk OUT transfer `bulkOutCount` (counts
    /// the replies sent).
    EReplyFault OnReply(uint64_t bulkOutCount);
    /// The bulk OUT endpoint halts instead of taking request `request` (from
    /// 1; once).
    bool StallsOut(uint64_t request);
    /// The bulk OUT endpoint NAKs request `request` (from 1).
    bool NaksOut(uint64_t request) const;

    // --- reboots ---

    /// The boot loader ignores a request for update mode.
    bool IgnoresUpdateModeRequest() const;
    /// After an update the OS reports another build than the image's.
    bool ReportsWrongBuild() const;
    /// Before it leaves the bus, its transfers fail with transaction errors
    /// for a while.
    bool LeavesWithErrors() const;

private:
    const SScenario m_scenario;
    uint32_t m_busyClaimsLeft = 0;
    uint32_t m_replies = 0;
    uint32_t m_phaseCount = 0;
    bool m_cutDone = false; // the cable was pulled or the power cut
    bool m_outStallDone = false;
};

} // namespace Lumo::Emulator
