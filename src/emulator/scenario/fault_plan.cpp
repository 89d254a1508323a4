/*
 * Turns the one scenario it was built with into answers to the instrument's questions. Most
 * answers just compare the scenario's kind and leave the plan unchanged. Those that must strike at
 * a certain moment count calls or set a flag, so asking them again can give another answer: call
 * them once per event. OnRequest and LosesPowerAtOsReboot share m_cutDone, which limits a plan to
 * one cut.
 */
#include "emulator/scenario/fault_plan.h"

#include "emulator/services/ui_service.h"
#include "emulator/device/usb_identity.h"

namespace Lumo::Emulator {

namespace {

// A vendor request (bmRequestType's type bits) for the largest message.
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeVendor = 0x40;

bool IsMaxMessageRequest(const SSetup& setup)
{
    return (setup.bmRequestType & kRequestTypeMask) == kRequestTypeVendor && setup.bRequest == kVrMaxMessage;
}

// Maps a phase to the message that marks it. The reboot phase has none and falls through to the
// info query, but OnRequest rules that phase out before it calls this.
uint32_t PhaseMessage(EPhase phase)
{
    switch (phase) {
    case EPhase::Info:
        return kItQryInfo;
    case EPhase::Erase:
        return kItReqErase;
    case EPhase::Begin:
        return kItReqXfrBegin;
    case EPhase::Data:
        return kItReqXfrData;
    case EPhase::End:
        return kItReqXfrEnd;
    case EPhase::Reboot:
        break; // a Ctrl request, not an IT one
    }
    return kItQryInfo;
}

} // namespace

CFaultPlan::CFaultPlan(const SScenario& scenario) : m_scenario(scenario)
{
    // In other scenarios the counter stays 0, and RefusesClaim then lets each claim through.
    if (scenario.scenario == EScenario::Busy)
        m_busyClaimsLeft = scenario.claims;
}

void CFaultPlan::ApplyTo(SItConfig& c) const
{
    const SScenario& s = m_scenario;
    c.emptyFlashList = s.scenario == EScenario::EmptyFlashList;
    // Set only in its own scenario, like the data chunk below; otherwise the caller's value stays.
    // The true/false settings are overwritten in either case.
    if (s.scenario == EScenario::RefuseErase)
        c.refuseEraseBlock = s.block;
    c.refuseBegin = s.scenario == EScenario::RefuseBegin;
    if (s.scenario == EScenario::RefuseData)
        c.refuseDataChunk = s.chunk;
    c.refuseEnd = s.scenario == EScenario::RefuseEnd;
    c.refusals = s.times;
}

bool CFaultPlan::HasSerialString(bool updateMode) const
{
    if (m_scenario.scenario == EScenario::NoSerialInUpdateMode)
        return !updateMode; // the boot loader has no serial string
    return m_scenario.scenario != EScenario::NoSerialString;
}

bool CFaultPlan::HasTraceInterfaceFirst() const
{
    return m_scenario.scenario == EScenario::TraceFirst;
}

bool CFaultPlan::IgnoresControl(const SSetup& setup, std::chrono::microseconds sinceAttach) const
{
    // Its identity: descriptors and the maker's vendor requests. The
    // standard requests a host needs to clear a halt still work.
    constexpr auto kStarting = std::chrono::seconds(1);
    constexpr uint8_t kGetDescriptor = 6;
    const bool identity = (setup.bmRequestType & kRequestTypeMask) == kRequestTypeVendor ||
                          (setup.bmRequestType == 0x80 && setup.bRequest == kGetDescriptor);
    // The limit itself is outside: a request 999999 microseconds after attaching is ignored, one
    // at 1000000 is not.
    return m_scenario.scenario == EScenario::SlowBoot && identity && sinceAttach < kStarting;
}

bool CFaultPlan::HasInterruptEndpoint() const
{
    return m_scenario.scenario != EScenario::NoInterrupt;
}

bool CFaultPlan::OffersInUpdateMode(uint32_t protocol) const
{
    if (protocol == kItProtocol)
        return m_scenario.scenario != EScenario::NoIt;
    if (protocol == kUiProtocol)
        return m_scenario.scenario != EScenario::NoUi;
    return true;
}

bool CFaultPlan::StallsControl(const SSetup& setup) const
{
    return m_scenario.scenario == EScenario::MaxMessageStall && IsMaxMessageRequest(setup);
}

bool CFaultPlan::RefusesClaim()
{
    // The test comes before the decrement, so the unsigned counter cannot wrap. With 2 claims to
    // refuse, the first two fail and the third succeeds.
    if (m_busyClaimsLeft == 0)
        return false;
    --m_busyClaimsLeft; // another application holds it, for a while
    return true;
}

bool CFaultPlan::StartsInUpdateMode() const
{
    return m_scenario.scenario == EScenario::UpdateMode;
}

ERequestFault CFaultPlan::OnRequest(uint32_t protocol, uint32_t id)
{
    const bool unplug = m_scenario.scenario == EScenario::Unplug;
    const bool powerLoss = m_scenario.scenario == EScenario::PowerLoss;
    // Requests that do not belong to the faulty phase leave here uncounted, so m_phaseCount
    // numbers only the matching ones.
    if (!(unplug || powerLoss) || m_cutDone || protocol != kItProtocol || m_scenario.phase == EPhase::Reboot ||
        id != PhaseMessage(m_scenario.phase))
        return ERequestFault::None;
    // Counts from 1: with phase Data and chunk 3, two data requests pass and the third brings the
    // fault. m_cutDone then ends the counting, so a repeated transfer after power returns is left
    // alone.
    if (++m_phaseCount != m_scenario.chunk)
        return ERequestFault::None;
    m_cutDone = true;
    return powerLoss ? ERequestFault::PowerLost : ERequestFault::Unplugged;
}

bool CFaultPlan::LosesPowerAtOsReboot()
{
    if (m_scenario.scenario != EScenario::PowerLoss || m_scenario.phase != EPhase::Reboot || m_cutDone)
        return false;
    // Set before reporting the loss, so the next reboot into the OS succeeds.
    m_cutDone = true;
    return true;
}

EReplyFault CFaultPlan::OnReply(uint64_t bulkOutCount)
{
    switch (m_scenario.scenario) {
    case EScenario::DropReply:
        // Compares the caller's number of the bulk OUT transfer, while the two cases below count
        // the replies themselves. The same n can therefore mean different replies once some
        // transfer has gone unanswered.
        return bulkOutCount == m_scenario.n ? EReplyFault::Dropped : EReplyFault::None;
    case EScenario::BadCrc:
        return ++m_replies == m_scenario.n ? EReplyFault::BadCrc : EReplyFault::None;
    case EScenario::StallIn:
        return ++m_replies == m_scenario.n ? EReplyFault::StallsIn : EReplyFault::None;
    default:
        return EReplyFault::None;
    }
}

bool CFaultPlan::StallsOut(uint64_t request)
{
    // The flag lets the same request number through when the host sends it again after clearing
    // the halt.
    if (m_scenario.scenario != EScenario::StallOut || m_outStallDone || request != m_scenario.n)
        return false;
    m_outStallDone = true;
    return true;
}

bool CFaultPlan::NaksOut(uint64_t request) const
{
    // Unlike the stall above, this does not end: with n = 4, request 4 and all later ones are
    // refused.
    return m_scenario.scenario == EScenario::NakOut && request >= m_scenario.n;
}

bool CFaultPlan::LeavesWithErrors() const
{
    return m_scenario.scenario == EScenario::LeaveWithErrors;
}

bool CFaultPlan::IgnoresUpdateModeRequest() const
{
    return m_scenario.scenario == EScenario::StuckInOs;
}

bool CFaultPlan::ReportsWrongBuild() const
{
    return m_scenario.scenario == EScenario::WrongBuild;
}

} // namespace Lumo::Emulator
