#pragma once
// The emulated Lumo Q7L: a USB device (IUsbDeviceModel) that runs the
// instrument's side of the Ctrl, IT and UI protocols, with modes, reboots that
// leave the bus and come back at a new address, flash that must be erased
// before it is written, a boot loader that checks the image in flash, a time
// model and the faults of a scenario (fault_plan.h). The program uses it
// through the device interface only; inspection and a few hands-on controls
// (plug, unplug, interrupt packets, the manual clock) for tests and tools are
// classes of their own (instrument_inspection.h) in a library of their own,
// lumo_emulator_inspect, which the program does not link.
//
// Threads: everything is thread-safe. The instrument's own thread (its
// scheduler) delivers replies and reboots and calls the observers; with the
// ManualInline clock there is no such thread and AdvanceTime and WaitIdle do
// it on their caller's thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/services/ctrl_service.h"
#include "emulator/scenario/fault_plan.h"
#include "emulator/device/image_check.h"
#include "emulator/device/instrument_state.h"
#include "emulator/services/it_service.h"
#include "emulator/scenario/scenario.h"
#include "emulator/timing/scheduler.h"
#include "emulator/timing/time_model.h"
#include "emulator/services/ui_service.h"
#include "usb/driver/emulated/usb_device_model.h"
#include "emulator/device/usb_identity.h"

namespace Lumo::Emulator {

/// What became of one received bulk transfer.
enum class EFrameVerdict {
    Handled = 0,      ///< understood (answered unless the message has no reply)
    TooShort,         ///< under 18 bytes
    LengthMismatch,   ///< length field differs from the transfer
    BadCrc,
    BadProtocol,      ///< protocol number 15 or more
    TooLarge,         ///< longer than the largest message the instrument takes
    NotOffered,       ///< a protocol the instrument does not speak in this mode
    WrongVersion,     ///< protocol version other than the instrument's
    Unknown,          ///< unknown message id, a reply id, or a payload that does not fit its message
    Ignored,          ///< arrived while the instrument was rebooting
    Unplugged,        ///< the cable was pulled at this request (unplug scenario)
};

struct SReceivedFrame {
    std::vector<uint8_t> bytes;
    EFrameVerdict verdict = EFrameVerdict::Handled;
    EMode mode = EMode::Os; ///< the mode it arrived in
};

/// leave-with-errors: how long after its transfers begin to fail the hub
/// notices that the instrument left.
constexpr std::chrono::milliseconds kLeaveNoticedAfter{150};

class CInstrument final : public IUsbDeviceModel {
public:
    /// A plugged-in instrument as the scenario describes it. `clock` Manual
    /// makes time stand still until AdvanceTime.
    explicit CInstrument(const SScenario& scenario, EClock clock = EClock::Steady);
    /// The scenario's instrument powering up with what it kept from before
    /// (flash, committed image, boot mode, boot version, serial number); the
    /// scenario's version, build and serial are those of a factory-fresh
    /// one and do not apply. Throws std::invalid_argument when the state's
    /// flash geometry is not this instrument's or its flash does not fit it.
    CInstrument(const SScenario& scenario, const SInstrumentState& state, EClock clock = EClock::Steady);
    ~CInstrument() override;
    CInstrument(const CInstrument&) = delete;
    CInstrument& operator=(const CInstrument&) = delete;

    // --- IUsbDeviceModel ---
    bool IsAttached() const override;
    uint8_t BusNumber() const override { return 1; }
    uint8_t Address() const override;
    std::vector<uint8_t> DeviceDescriptor() const override;
    std::vector<uint8_t> ConfigurationDescriptor() const override;
    EUsbStatus Control(uint8_t address, const SSetup& setup, std::span<const uint8_t> outData,
                       std::vector<uint8_t>& inData) override;
    EUsbStatus ClaimInterface(uint8_t address, uint8_t interfaceNumber) override;
    EUsbStatus ReleaseInterface(uint8_t address, uint8_t interfaceNumber) override;
    EUsbStatus BulkOut(uint8_t address, std::span<const uint8_t> data, bool zeroPacket) override;
    EUsbStatus BulkIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& frame) override;
    EUsbStatus InterruptIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& packet) override;
    void AddObserver(IUsbDeviceObserver* observer) override;
    void RemoveObserver(IUsbDeviceObserver* observer) override;

    const SScenario& Scenario() const { return m_scenario; }
    const STimeModel& TimeModel() const { return m_time; }
    /// Largest message the instrument takes in the OS.
    uint32_t MaxMessageSize() const { return m_maxMessage; }
    /// Largest message it takes in update mode.
    uint32_t UpdateModeMaxMessageSize() const { return m_updateMaxMessage; }

private:
    // Inspection and hands-on controls: a library of their own
    // (instrument_inspection.h).
    friend class CInstrumentInspection;
    friend class CInstrumentHands;

    struct SPending; // a reply frame on its way

    CInstrument(const SScenario& scenario, const SInstrumentState* state, EClock clock);

    /// The OS the boot loader would start from `flash`, if any.
    static std::optional<SSoftwareVersion> BootImageIn(const CFlashMemory& flash);
    bool OnBusAt(uint8_t address) const; // m_mutex held
    SIdentityValues Identity() const;    // m_mutex held
    uint32_t CurrentMaxMessage() const;  // m_mutex held
    EFrameVerdict Process(std::span<const uint8_t> bytes); // m_mutex held
    EFrameVerdict ProcessCtrl(uint32_t id, std::span<const uint8_t> payload);
    bool Offers(uint32_t protocol) const;
    void Reply(uint32_t protocol, uint32_t version, uint32_t id, std::vector<uint8_t> payload,
               STimeModel::Duration work);
    void StartReboot(std::optional<EMode> requested, STimeModel::Duration offBus);
    /// Leaves the bus at scheduler time `left` (unless it left already since
    /// `epoch`) and comes back after the reboot time. Scheduler thread.
    void LeaveBus(uint64_t epoch, STimeModel::Duration left, std::optional<EMode> requested);
    /// Power fails now: off the bus until Plug; nothing is answered.
    void LosePower();
    /// Power fails while request `id` is being carried out (power-loss).
    void LosePowerDuring(uint32_t id, std::span<const uint8_t> payload);
    void Detach();                         // m_mutex held
    void AttachAfterBoot(std::optional<EMode> requested); // m_mutex held
    void Boot(std::optional<EMode> requested); // m_mutex held

    void NotifyDetached(uint8_t oldAddress);
    void NotifyAttached(uint8_t address);
    void NotifyBulkIn();
    void NotifyInterrupt();

    const SScenario m_scenario;
    const STimeModel m_time;
    const uint32_t m_maxMessage;       // in the OS
    const uint32_t m_updateMaxMessage; // in update mode
    SSoftwareVersion m_bootVersion{30, 36};

    mutable std::mutex m_mutex;
    CFaultPlan m_faults;
    CCtrlService m_ctrl;
    CItService m_it;
    CUiService m_ui;
    bool m_attached = false;
    uint8_t m_address = 0;
    uint8_t m_nextAddress = 2;
    uint64_t m_epoch = 0;       // changes whenever the device leaves the bus
    bool m_rebooting = false;   // a reboot was requested; frames are ignored
    EMode m_mode = EMode::Os;
    SSoftwareVersion m_running;
    bool m_updatePending = false; // the boot loader stays in update mode until an image is committed
    bool m_hostWroteImage = false;
    bool m_claimed = false;
    bool m_traceClaimed = false;             // trace-first: its trace interface
    STimeModel::Duration m_attachedAt{0};    // when it last came onto the bus
    uint32_t m_serialNumber = 142857;
    STimeModel::Duration m_busyUntil{0};
    std::deque<std::vector<uint8_t>> m_bulkIn;
    std::vector<uint8_t> m_bulkOut; // packets of a frame whose end has not come yet
    bool m_bulkInHalted = false;    // stall-in: until the host clears the halt
    bool m_bulkOutHalted = false;   // stall-out: until the host clears the halt
    /// leave-with-errors: leaving the bus, not yet noticed by the hub; every
    /// transfer fails with a transaction error.
    bool m_failing = false;
    std::deque<std::vector<uint8_t>> m_interruptIn;
    std::vector<SReceivedFrame> m_received;
    uint64_t m_bulkOutCount = 0; // every bulk OUT transfer since construction
    std::vector<std::vector<uint8_t>> m_sent;
    uint32_t m_attachCount = 0;

    std::mutex m_observerMutex;
    std::vector<IUsbDeviceObserver*> m_observers;

    // Last member: its thread stops before anything above is destroyed.
    CScheduler m_scheduler;
};

} // namespace Lumo::Emulator
