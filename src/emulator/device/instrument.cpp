/*
 * Plays a USB instrument behind one mutex. BulkOut gathers packets into a frame, Process checks it
 * and passes it to its protocol's handler, and Reply schedules the encoded answer for a later
 * BulkIn. Restarts and power loss are scheduled too: they detach the device, and a restart later
 * boots it and attaches it under a new address. Each detach raises m_epoch, by which actions
 * scheduled earlier find that they are stale. Observers are called after m_mutex has been
 * released.
 */
#include "emulator/device/instrument.h"

#include <algorithm>
#include <stdexcept>

#include "emulator/codec/byte_reader.h"
#include "emulator/codec/byte_writer.h"
#include "emulator/device/factory_image.h"
#include "emulator/codec/frame.h"

namespace Lumo::Emulator {

namespace {

constexpr uint32_t kSmallMessages = 4118;
constexpr uint32_t kPacketAlignedMessages = 4096;
constexpr uint32_t kLargeMessages = 65600;
constexpr uint32_t kDefaultMessages = 16406;

// SmallUpdateMessages takes the default here: the OS keeps 16406 bytes, and
// UpdateModeMaxMessageFor lowers just the update mode to 4118.
uint32_t MaxMessageFor(EScenario s)
{
    switch (s) {
    case EScenario::SmallMessages:
        return kSmallMessages;
    case EScenario::LargeMessages:
        return kLargeMessages;
    case EScenario::Messages4096:
        return kPacketAlignedMessages;
    default:
        return kDefaultMessages;
    }
}

// The boot loader that runs in update mode may have smaller buffers than
// the OS.
uint32_t UpdateModeMaxMessageFor(EScenario s, uint32_t osMaxMessage)
{
    return s == EScenario::SmallUpdateMessages ? kSmallMessages : osMaxMessage;
}

STimeModel TimeFor(const SScenario& s)
{
    // Fast wins over the Slow scenario; the factor counts only for Slow at another speed.
    if (s.speed == ESpeed::Fast)
        return STimeModel::Fast();
    return STimeModel::Real(s.scenario == EScenario::Slow ? s.factor : 1);
}

SItConfig ItConfigFor(const SScenario& s, const CFaultPlan& faults, uint32_t maxMessage)
{
    SItConfig c;
    c.maxMessageSize = maxMessage;
    // Widened to 64 bits before multiplying, since 4096 MiB is already 2^32 bytes. A remainder
    // smaller than a block is dropped.
    c.flashBlocks = static_cast<uint32_t>(uint64_t{s.flashMiB} * 1024 * 1024 / c.flashBlockSize);
    // Applied last, so that nothing set above overwrites what the fault plan changes.
    faults.ApplyTo(c);
    return c;
}

std::vector<SDisplay> DisplaysFor(EScenario s)
{
    // Display 0: the two-line character display; display 1: the LED ring.
    if (s == EScenario::UiNoText)
        return {SDisplay{1, 2, 16}, SDisplay{2, 1, 0}};
    return {SDisplay{0, 2, 16}, SDisplay{1, 1, 0}};
}

EFrameVerdict VerdictOf(EFrameCheck check)
{
    switch (check) {
    case EFrameCheck::Ok:
        return EFrameVerdict::Handled;
    case EFrameCheck::TooShort:
        return EFrameVerdict::TooShort;
    case EFrameCheck::LengthMismatch:
        return EFrameVerdict::LengthMismatch;
    case EFrameCheck::BadCrc:
        return EFrameVerdict::BadCrc;
    case EFrameCheck::BadProtocol:
        return EFrameVerdict::BadProtocol;
    }
    // Reached just for a value outside the enumeration, as every named one returns above.
    return EFrameVerdict::Unknown;
}

} // namespace

// Reads twice: the first 32 bytes give the table, from which the extent of the second read
// follows. The second read may move the flash's storage, but by then the first span has been
// reduced to a number. A factory image needs 1012 bytes.
std::optional<SSoftwareVersion> CInstrument::BootImageIn(const CFlashMemory& flash)
{
    // Only the bytes the boot loader's check reaches are read.
    return CheckBootImage(flash.Read(0, BootCheckExtent(flash.Read(0, 32), flash.Size())));
}

CInstrument::CInstrument(const SScenario& scenario, EClock clock) : CInstrument(scenario, nullptr, clock)
{
}

CInstrument::CInstrument(const SScenario& scenario, const SInstrumentState& state, EClock clock)
    : CInstrument(scenario, &state, clock)
{
}

// A null state means a factory-new instrument. Members are initialised in the order the class
// declares them, and m_updateMaxMessage reads m_maxMessage while m_it reads m_faults and
// m_updateMaxMessage, so the ones read must be declared first.
CInstrument::CInstrument(const SScenario& scenario, const SInstrumentState* state, EClock clock)
    : m_scenario(scenario),
      m_time(TimeFor(scenario)),
      m_maxMessage(MaxMessageFor(scenario.scenario)),
      m_updateMaxMessage(UpdateModeMaxMessageFor(scenario.scenario, m_maxMessage)),
      m_faults(scenario),
      m_it(ItConfigFor(scenario, m_faults, m_updateMaxMessage)),
      m_ui(DisplaysFor(scenario.scenario)),
      m_scheduler(clock)
{
    if (state) {
        CFlashMemory& flash = m_it.Flash();
        // Restore checks lengths alone, so the geometry has to be compared here; a mismatch ends
        // construction with an exception.
        if (state->flashAddress != flash.BaseAddress() || state->flashBlockSize != flash.BlockSize() ||
            state->flashBlocks != flash.BlockCount())
            throw std::invalid_argument("the saved flash has another layout than this instrument's");
        if (!flash.Restore(state->flash, state->writable))
            throw std::invalid_argument("the saved flash does not fit the instrument's flash area");
        m_it.SetImageCommitted(state->imageCommitted);
        m_updatePending = state->updatePending;
        m_bootVersion = state->bootVersion;
        m_serialNumber = state->serialNumber;
    } else {
        // Boot starts the OS only if the flash holds a valid image that is also marked committed,
        // so both are set before the first boot.
        m_it.Flash().Program(BuildFactoryImage(scenario.osVersion, scenario.osBuild));
        m_it.SetImageCommitted(true);
        if (scenario.serialNumber)
            m_serialNumber = *scenario.serialNumber;
    }
    // Applies to a restored state as well and overrides its saved flag.
    if (m_faults.StartsInUpdateMode())
        m_updatePending = true;
    // No requested mode means a power-up, where m_updatePending decides. This comes last because
    // booting reads the flash, the commit flag and the boot version set above.
    AttachAfterBoot(std::nullopt);
}

CInstrument::~CInstrument() = default;

// --- bus ---

bool CInstrument::IsAttached() const
{
    std::lock_guard lock(m_mutex);
    return m_attached;
}

uint8_t CInstrument::Address() const
{
    std::lock_guard lock(m_mutex);
    return m_attached ? m_address : 0;
}

std::vector<uint8_t> CInstrument::DeviceDescriptor() const
{
    std::lock_guard lock(m_mutex);
    // Qualified, because the member function of the same name hides the free one.
    return Lumo::Emulator::DeviceDescriptor(Identity());
}

std::vector<uint8_t> CInstrument::ConfigurationDescriptor() const
{
    std::lock_guard lock(m_mutex);
    return Lumo::Emulator::ConfigurationDescriptor(Identity());
}

// Callers hold m_mutex. A restart changes the address, so a host still using the old one gets
// Gone.
bool CInstrument::OnBusAt(uint8_t address) const
{
    return m_attached && address == m_address;
}

// Built anew for every request, since kind, version and message size change with the mode. Callers
// hold m_mutex.
SIdentityValues CInstrument::Identity() const
{
    SIdentityValues v;
    v.osKind = m_mode == EMode::Update ? kOsKindUpdate : kOsKindOs;
    v.runningVersion = m_running.version;
    v.runningBuild = m_running.build;
    v.bootVersion = m_bootVersion.version;
    v.serialNumber = m_serialNumber;
    v.maxMessageSize = CurrentMaxMessage();
    v.serialString = m_faults.HasSerialString(m_mode == EMode::Update);
    v.interruptEndpoint = m_faults.HasInterruptEndpoint();
    v.traceInterfaceFirst = m_faults.HasTraceInterfaceFirst();
    return v;
}

uint32_t CInstrument::CurrentMaxMessage() const
{
    return m_mode == EMode::Update ? m_updateMaxMessage : m_maxMessage;
}

EUsbStatus CInstrument::Control(uint8_t address, const SSetup& setup, std::span<const uint8_t>,
                                std::vector<uint8_t>& inData)
{
    std::lock_guard lock(m_mutex);
    // Cleared before the first check, so an early return leaves no bytes of a previous answer.
    inData.clear();
    if (!OnBusAt(address))
        return EUsbStatus::Gone;
    if (m_failing)
        return EUsbStatus::TransactionError;
    if (m_faults.StallsControl(setup))
        return EUsbStatus::Stall;
    // The time since attaching is passed along, so the fault can depend on how long the device has
    // been on the bus.
    if (m_faults.IgnoresControl(setup, m_scheduler.Now() - m_attachedAt))
        return EUsbStatus::NothingYet;
    const EUsbStatus status = AnswerControl(setup, Identity(), inData);
    // CLEAR_FEATURE(ENDPOINT_HALT) on a bulk endpoint: it sends (takes) again.
    constexpr uint8_t kToEndpoint = 0x02;
    constexpr uint8_t kClearFeature = 1;
    // A halt is lifted only after the request itself was answered with Ok; wIndex carries the
    // endpoint address.
    if (status == EUsbStatus::Ok && setup.bmRequestType == kToEndpoint && setup.bRequest == kClearFeature) {
        if (setup.wIndex == kBulkInEndpoint)
            m_bulkInHalted = false;
        else if (setup.wIndex == kBulkOutEndpoint)
            m_bulkOutHalted = false;
    }
    return status;
}

EUsbStatus CInstrument::ClaimInterface(uint8_t address, uint8_t interfaceNumber)
{
    std::lock_guard lock(m_mutex);
    if (!OnBusAt(address))
        return EUsbStatus::Gone;
    if (m_failing)
        return EUsbStatus::TransactionError;
    const SIdentityValues identity = Identity();
    // The trace interface exists for the host just when the identity lists it, and is claimed
    // independently of the control interface.
    if (identity.traceInterfaceFirst && interfaceNumber == kTraceInterface) {
        if (m_traceClaimed)
            return EUsbStatus::Busy;
        m_traceClaimed = true;
        return EUsbStatus::Ok;
    }
    if (interfaceNumber != ControlInterfaceNumber(identity))
        return EUsbStatus::Stall;
    // A refused claim looks the same to the host as an interface that is already taken, and leaves
    // m_claimed unchanged.
    if (m_faults.RefusesClaim())
        return EUsbStatus::Busy;
    if (m_claimed)
        return EUsbStatus::Busy;
    m_claimed = true;
    return EUsbStatus::Ok;
}

// Unlike a claim, a release does not look at m_failing, so it still succeeds while transfers end
// in errors. Releasing what is not claimed gives Stall.
EUsbStatus CInstrument::ReleaseInterface(uint8_t address, uint8_t interfaceNumber)
{
    std::lock_guard lock(m_mutex);
    if (!OnBusAt(address))
        return EUsbStatus::Gone;
    const SIdentityValues identity = Identity();
    if (identity.traceInterfaceFirst && interfaceNumber == kTraceInterface && m_traceClaimed) {
        m_traceClaimed = false;
        return EUsbStatus::Ok;
    }
    if (interfaceNumber != ControlInterfaceNumber(identity) || !m_claimed)
        return EUsbStatus::Stall;
    m_claimed = false;
    return EUsbStatus::Ok;
}

EUsbStatus CInstrument::BulkOut(uint8_t address, std::span<const uint8_t> data, bool zeroPacket)
{
    std::lock_guard lock(m_mutex);
    if (!OnBusAt(address))
        return EUsbStatus::Gone;
    if (m_failing)
        return EUsbStatus::TransactionError;
    // A halted endpoint takes nothing until the host clears the halt.
    if (m_bulkOutHalted)
        return EUsbStatus::Stall;
    // Faults are considered only where a frame begins, that is, with nothing collected yet. The +1
    // numbers the frame about to start, as the counter covers completed ones.
    if (m_bulkOut.empty() && m_faults.StallsOut(m_bulkOutCount + 1)) {
        m_bulkOutHalted = true;
        return EUsbStatus::Stall;
    }
    // None of the data is kept, so the host can offer the same transfer again.
    if (m_bulkOut.empty() && m_faults.NaksOut(m_bulkOutCount + 1))
        return EUsbStatus::NothingYet;
    // The firmware sees packets, not transfers: a frame ends with the first
    // packet shorter than kBulkPacketSize (a zero-length one included).
    m_bulkOut.insert(m_bulkOut.end(), data.begin(), data.end());
    // A transfer of exactly two full packets leaves the frame open unless zeroPacket is set; one
    // more byte would end it.
    const bool shortPacketAtEnd = data.empty() || data.size() % kBulkPacketSize != 0 || zeroPacket;
    if (!shortPacketAtEnd)
        return EUsbStatus::Ok;
    std::vector<uint8_t> bytes;
    // The swap leaves the collecting buffer empty, so the next transfer starts a new frame.
    bytes.swap(m_bulkOut);
    // Raised before Process, because Reply hands this number to the fault plan to identify the
    // request.
    ++m_bulkOutCount;
    m_received.push_back(SReceivedFrame{bytes, EFrameVerdict::Handled, m_mode});
    // During a restart the frame is logged but not acted on; the transfer itself still ends with
    // Ok, so the host sees no error.
    const EFrameVerdict verdict = m_rebooting ? EFrameVerdict::Ignored : Process(bytes);
    // Processing may have pulled the cable, but the log entry stays.
    m_received.back().verdict = verdict;
    return EUsbStatus::Ok;
}

EUsbStatus CInstrument::BulkIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& frame)
{
    std::lock_guard lock(m_mutex);
    if (!OnBusAt(address))
        return EUsbStatus::Gone;
    if (m_failing)
        return EUsbStatus::TransactionError;
    if (m_bulkInHalted)
        return EUsbStatus::Stall;
    if (m_bulkIn.empty())
        return EUsbStatus::NothingYet;
    std::vector<uint8_t> next = std::move(m_bulkIn.front());
    // The frame leaves the queue before its size is compared, so one that overflows the host's
    // buffer is lost. `frame` is written on success alone.
    m_bulkIn.pop_front();
    if (next.size() > maxLength)
        return EUsbStatus::Overflow;
    frame = std::move(next);
    return EUsbStatus::Ok;
}

EUsbStatus CInstrument::InterruptIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& packet)
{
    std::lock_guard lock(m_mutex);
    if (!OnBusAt(address))
        return EUsbStatus::Gone;
    if (m_failing)
        return EUsbStatus::TransactionError;
    if (m_interruptIn.empty())
        return EUsbStatus::NothingYet;
    std::vector<uint8_t> next = std::move(m_interruptIn.front());
    // As in BulkIn, a packet that is too long for the host is dropped and not offered again.
    m_interruptIn.pop_front();
    if (next.size() > maxLength)
        return EUsbStatus::Overflow;
    packet = std::move(next);
    return EUsbStatus::Ok;
}

// The pointer is kept but not owned, so the observer must be removed before it is destroyed.
void CInstrument::AddObserver(IUsbDeviceObserver* observer)
{
    std::lock_guard lock(m_observerMutex);
    m_observers.push_back(observer);
}

void CInstrument::RemoveObserver(IUsbDeviceObserver* observer)
{
    // Taking the mutex waits for a notification running on another thread, so after the return the
    // observer gets no more calls from there.
    std::lock_guard lock(m_observerMutex);
    std::erase(m_observers, observer);
}

// --- frames ---

bool CInstrument::Offers(uint32_t protocol) const
{
    // The control protocol is present in both modes, the other two in update mode alone and
    // subject to the fault plan.
    switch (protocol) {
    case kCtrlProtocol:
        return true;
    case kItProtocol:
    case kUiProtocol:
        return m_mode == EMode::Update && m_faults.OffersInUpdateMode(protocol);
    default:
        return false;
    }
}

// Runs with m_mutex held by BulkOut. Tests go from size and frame format to protocol, planned
// faults and version; a frame that fails one of them gets no reply, just its verdict in the log.
EFrameVerdict CInstrument::Process(std::span<const uint8_t> bytes)
{
    if (bytes.size() > CurrentMaxMessage())
        return EFrameVerdict::TooLarge;
    SFrame frame;
    const EFrameCheck check = ParseFrame(bytes, frame);
    if (check != EFrameCheck::Ok)
        return VerdictOf(check);
    if (!Offers(frame.protocol))
        return EFrameVerdict::NotOffered;
    // Asked after the frame proved valid and its protocol offered, so broken frames do not reach
    // the fault plan, but before the version check.
    switch (m_faults.OnRequest(frame.protocol, frame.messageId)) {
    case ERequestFault::None:
        break;
    case ERequestFault::PowerLost:
        LosePowerDuring(frame.messageId, frame.payload);
        return EFrameVerdict::Unplugged;
    case ERequestFault::Unplugged:
        // The cable is pulled before the request is acted on; the user plugs
        // it in again after a while.
        StartReboot(std::nullopt, m_time.turnaround);
        return EFrameVerdict::Unplugged;
    }
    switch (frame.protocol) {
    case kCtrlProtocol:
        if (frame.version != kCtrlVersion)
            return EFrameVerdict::WrongVersion;
        return ProcessCtrl(frame.messageId, frame.payload);
    case kItProtocol: {
        if (frame.version != kItVersion)
            return EFrameVerdict::WrongVersion;
        SItOutcome out = m_it.Handle(frame.messageId, frame.payload, m_time);
        if (!out.understood)
            return EFrameVerdict::Unknown;
        // Boot reads this flag: the wrong-build fault shows up only after the host has begun to
        // change the flash.
        if (frame.messageId == kItReqErase || frame.messageId == kItReqXfrBegin)
            m_hostWroteImage = true;
        // A request without a reply id is carried out silently. `work` is added to the reply's
        // delay, so a long operation keeps the host waiting.
        if (out.replyId)
            Reply(kItProtocol, kItVersion, *out.replyId, std::move(out.replyPayload), out.work);
        return EFrameVerdict::Handled;
    }
    case kUiProtocol: {
        if (frame.version != kUiVersion)
            return EFrameVerdict::WrongVersion;
        SUiOutcome out = m_ui.Handle(frame.messageId, frame.payload);
        if (!out.understood)
            return EFrameVerdict::Unknown;
        if (out.replyId)
            Reply(kUiProtocol, kUiVersion, *out.replyId, std::move(out.replyPayload), STimeModel::Duration{0});
        return EFrameVerdict::Handled;
    }
    default:
        return EFrameVerdict::NotOffered;
    }
}

EFrameVerdict CInstrument::ProcessCtrl(uint32_t id, std::span<const uint8_t> payload)
{
    SCtrlView view;
    view.mode = m_mode;
    view.running = m_running;
    view.boot = m_bootVersion;
    view.serialNumber = m_serialNumber;
    view.offersIt = Offers(kItProtocol);
    view.offersUi = Offers(kUiProtocol);
    // A function instead of a value, so the image in flash is checked only if the handler asks. It
    // runs under the m_mutex already held and must not lock it.
    view.flashOs = [this]() -> std::optional<SSoftwareVersion> {
        if (!m_it.ImageCommitted())
            return std::nullopt;
        return BootImageIn(m_it.Flash());
    };
    SCtrlOutcome out = m_ctrl.Handle(id, payload, view);
    if (!out.understood)
        return EFrameVerdict::Unknown;
    if (out.serialNumber)
        m_serialNumber = *out.serialNumber;
    // Queued before the restart below, because it moves m_busyUntil on. With turnaround t the
    // reply is due at now + t and the restart at now + 2t, so the answer goes out first on an idle
    // instrument.
    if (out.replyId)
        Reply(kCtrlProtocol, kCtrlVersion, *out.replyId, std::move(out.replyPayload), STimeModel::Duration{0});
    // An empty `reboot` equals no mode, so this holds only when a restart into the OS was asked
    // for.
    if (out.reboot == EMode::Os && m_faults.LosesPowerAtOsReboot())
        LosePower(); // the power fails while the instrument restarts into the OS
    else if (out.reboot)
        StartReboot(*out.reboot, m_time.turnaround);
    return EFrameVerdict::Handled;
}

// Must be called with m_mutex held. The scheduled action locks it again on its own and queues the
// finished frame for BulkIn.
void CInstrument::Reply(uint32_t protocol, uint32_t version, uint32_t id, std::vector<uint8_t> payload,
                        STimeModel::Duration work)
{
    const EReplyFault fault = m_faults.OnReply(m_bulkOutCount);
    if (fault == EReplyFault::Dropped)
        return; // this request is never answered
    std::vector<uint8_t> frame = EncodeFrame(protocol, version, id, payload);
    // Flipping bits in the last byte, which belongs to the CRC, makes the check fail while length
    // and payload stay intact.
    if (fault == EReplyFault::BadCrc)
        frame.back() ^= 0x5A;
    // Answers queue behind one another. With turnaround 1, a request at 100 with 50 of work is due
    // at 151; another at 110 without work is due at 152, not 111.
    const auto due = std::max(m_scheduler.Now(), m_busyUntil) + work + m_time.turnaround;
    m_busyUntil = due;
    const uint64_t epoch = m_epoch;
    const bool stall = fault == EReplyFault::StallsIn;
    m_scheduler.At(due, [this, epoch, stall, frame = std::move(frame)]() mutable {
        {
            std::lock_guard lock(m_mutex);
            if (epoch != m_epoch)
                return; // left the bus in between: the reply is lost
            if (stall)
                m_bulkInHalted = true; // this reply waits behind the halt
            // The log gets its copy first, since the next line moves the frame away.
            m_sent.push_back(frame);
            m_bulkIn.push_back(std::move(frame));
        }
        // Called outside the inner block, after m_mutex is released. It also runs for a stalled
        // reply, so the host reads and meets the halt.
        NotifyBulkIn();
    });
}

// --- reboots and the bus ---

void CInstrument::StartReboot(std::optional<EMode> requested, STimeModel::Duration offBus)
{
    // Until the detach, BulkOut logs arriving frames as Ignored.
    m_rebooting = true;
    const uint64_t epoch = m_epoch;
    // Counted from the end of pending work, so replies already scheduled are due before the device
    // leaves.
    const auto due = std::max(m_scheduler.Now(), m_busyUntil) + offBus;
    m_scheduler.At(due, [this, epoch, due, requested] {
        if (m_faults.LeavesWithErrors()) {
            // Its transfers end with transaction errors at once; the hub
            // notices that it left only a while later.
            {
                std::lock_guard lock(m_mutex);
                if (epoch != m_epoch)
                    return;
                // From here transfers and claims at this address return TransactionError, until
                // Detach clears the flag.
                m_failing = true;
            }
            NotifyBulkIn();
            NotifyInterrupt();
            // The device stays attached with its old epoch in between, so LeaveBus still
            // recognises it; had it detached meanwhile, LeaveBus would do nothing.
            m_scheduler.At(due + kLeaveNoticedAfter, [this, epoch, requested] {
                LeaveBus(epoch, m_scheduler.Now(), requested);
            });
            return;
        }
        LeaveBus(epoch, due, requested);
    });
}

void CInstrument::LeaveBus(uint64_t epoch, STimeModel::Duration left, std::optional<EMode> requested)
{
    uint8_t oldAddress = 0;
    {
        std::lock_guard lock(m_mutex);
        if (epoch != m_epoch)
            return;
        // Saved first, because Detach sets the address to 0 and the observers need the old one.
        oldAddress = m_address;
        Detach();
        // Taken after Detach has raised it, so it stands for this stay off the bus. The epoch does
        // not change on attaching, which is why the action below also tests m_attached.
        const uint64_t offEpoch = m_epoch;
        // Counted from when it left, however late this action runs.
        m_scheduler.At(left + m_time.rebootTime, [this, offEpoch, requested] {
            uint8_t address = 0;
            {
                std::lock_guard lock(m_mutex);
                if (offEpoch != m_epoch || m_attached)
                    return; // unplugged or plugged by hand meanwhile
                AttachAfterBoot(requested);
                address = m_address;
            }
            NotifyAttached(address);
        });
    }
    NotifyDetached(oldAddress);
}

void CInstrument::LosePowerDuring(uint32_t id, std::span<const uint8_t> payload)
{
    // The work under way is cut short and never acknowledged: an erase may
    // have finished (the block then holds nothing), a chunk is half written,
    // an end request never gets to check and commit the image.
    if (id == kItReqErase) {
        (void)m_it.Handle(id, payload, m_time);
    } else if (id == kItReqXfrData) {
        // The request is a 4-byte length followed by that many bytes; if the two disagree, nothing
        // is written.
        CByteReader r(payload);
        const uint32_t length = r.ReadU32BE();
        const auto data = r.ReadBytes(length);
        if (r.ConsumedExactly()) {
            // An odd length rounds down: of 5 bytes, 2 are written. The shortened request needs a
            // new length field that matches.
            const uint32_t half = length / 2;
            std::vector<uint8_t> cut = CByteWriter().U32BE(half).Take();
            cut.insert(cut.end(), data.begin(), data.begin() + half);
            (void)m_it.Handle(id, cut, m_time);
        }
    }
    LosePower();
}

void CInstrument::LosePower()
{
    m_rebooting = true; // what arrives from now on is lost
    const uint64_t epoch = m_epoch;
    // Scheduled instead of done at once, because the callers hold m_mutex, which the action locks
    // itself before it notifies without it. Unlike a restart, no later attach is planned.
    m_scheduler.At(m_scheduler.Now(), [this, epoch] {
        uint8_t oldAddress = 0;
        {
            std::lock_guard lock(m_mutex);
            if (epoch != m_epoch)
                return;
            oldAddress = m_address;
            Detach(); // RAM and the running transfer are gone; flash keeps what was written
        }
        NotifyDetached(oldAddress);
        // Off the bus until someone plugs it in again (Plug).
    });
}

// Needs m_mutex held. Raising the epoch cancels the effect of replies and restarts still
// scheduled. Claims, halts, queued data and running transfers are dropped, while flash, serial
// number, m_updatePending and the frame logs stay.
void CInstrument::Detach()
{
    m_attached = false;
    m_address = 0;
    ++m_epoch;
    m_rebooting = false;
    m_claimed = false;
    m_traceClaimed = false;
    m_bulkIn.clear();
    m_bulkOut.clear();
    m_bulkInHalted = false;
    m_bulkOutHalted = false;
    m_failing = false;
    m_interruptIn.clear();
    m_it.Reset();
    m_ui.Reset();
}

// Picks the mode from the request, or from m_updatePending on a power-up, then checks that the OS
// can start at all. Protocol state is reset in either case.
void CInstrument::Boot(std::optional<EMode> requested)
{
    EMode target = EMode::Os;
    if (!requested) {
        target = m_updatePending ? EMode::Update : EMode::Os; // power-up
    } else if (*requested == EMode::Os) {
        m_updatePending = false;
    } else if (m_faults.IgnoresUpdateModeRequest()) {
        // m_updatePending is left as it was, so the ignored request has no effect on later
        // power-ups.
        target = EMode::Os; // ignores the wish for update mode
    } else {
        // Remembered, so that a power-up after an interruption returns to update mode until a
        // restart into the OS is requested.
        m_updatePending = true;
        target = EMode::Update;
    }
    if (target == EMode::Os) {
        std::optional<SSoftwareVersion> os;
        // An image that was written but not committed counts as missing, however valid its bytes
        // are.
        if (m_it.ImageCommitted())
            os = BootImageIn(m_it.Flash());
        if (os) {
            m_running = *os;
            // The reported build is one higher than the one in flash, with 65535 wrapping to 0.
            if (m_faults.ReportsWrongBuild() && m_hostWroteImage)
                m_running.build = static_cast<uint16_t>(m_running.build + 1);
        } else {
            target = EMode::Update; // nothing bootable: the boot loader stays
        }
    }
    // Tested again instead of using an else, because the OS branch may have just fallen back to
    // update mode. The boot loader then reports its own version.
    if (target == EMode::Update)
        m_running = m_bootVersion;
    m_mode = target;
    m_it.Reset();
    m_ui.Reset();
}

void CInstrument::AttachAfterBoot(std::optional<EMode> requested)
{
    Boot(requested);
    m_address = m_nextAddress;
    // After 127, the highest USB device address, numbering goes on at 2. A changed address keeps a
    // host from reaching the restarted device through its old one.
    m_nextAddress = static_cast<uint8_t>(m_nextAddress >= 127 ? 2 : m_nextAddress + 1);
    m_attached = true;
    m_rebooting = false;
    // Work queued before the restart no longer delays replies.
    m_busyUntil = m_scheduler.Now();
    m_attachedAt = m_busyUntil;
    ++m_attachCount;
}

// --- observers ---

void CInstrument::NotifyDetached(uint8_t oldAddress)
{
    // Callbacks run with m_observerMutex held and may then take m_mutex by starting a transfer.
    // Code that holds m_mutex must therefore not call the Notify functions, or two threads could
    // block each other.
    std::lock_guard lock(m_observerMutex);
    for (auto* o : m_observers)
        o->OnDetached(oldAddress);
}

void CInstrument::NotifyAttached(uint8_t address)
{
    std::lock_guard lock(m_observerMutex);
    for (auto* o : m_observers)
        o->OnAttached(address);
}

void CInstrument::NotifyBulkIn()
{
    // A wake-up without data: the observer learns the result by calling BulkIn, which may also be
    // a stall or an error.
    std::lock_guard lock(m_observerMutex);
    for (auto* o : m_observers)
        o->OnBulkInReady();
}

void CInstrument::NotifyInterrupt()
{
    // Also used when the device starts to fail, so that a waiting interrupt read is tried again
    // and ends with TransactionError.
    std::lock_guard lock(m_observerMutex);
    for (auto* o : m_observers)
        o->OnInterruptReady();
}

} // namespace Lumo::Emulator
