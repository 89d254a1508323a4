#pragma once
// Scenarios: what kind of instrument, and which fault it has, chosen by a
// text NAME[,key=value...] (the command line's --emulate=...). An unknown
// name, an unknown or inapplicable key and a bad value are errors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Lumo::Emulator {

enum class EScenario {
    Normal,         ///< OS mode; the update needs the update-mode reboot
    UpdateMode,     ///< already in update mode
    NoUi,           ///< update mode without the UI protocol
    UiNoText,       ///< displays of kinds 1 and 2 only (no text display)
    NoIt,           ///< update mode without the IT protocol
    StuckInOs,      ///< comes back in OS mode from the update-mode reboot
    WrongBuild,     ///< comes back from the OS reboot with another build
    RefuseErase,    ///< refuses the erase of block `block`
    RefuseBegin,    ///< refuses the transfer begin
    RefuseData,     ///< refuses data chunk `chunk`
    RefuseEnd,      ///< refuses the transfer end
    DropReply,      ///< never answers request `n`
    BadCrc,         ///< corrupts the CRC of reply `n`
    Unplug,         ///< leaves the bus at request `chunk` of `phase`, comes back in update mode
    Busy,           ///< held by another application for `claims` claims
    SmallMessages,  ///< largest message 4,118 bytes
    LargeMessages,  ///< largest message 65,600 bytes
    EmptyFlashList, ///< the memory layout lists no flash area
    Slow,           ///< realistic timing, `factor` times slower
    NoInterrupt,    ///< the control interface has no interrupt IN endpoint
    NoSerialString, ///< no serial number and no interface string (index 0)
    Messages4096,   ///< largest message 4,096 bytes: full chunks end on a packet boundary
    StallIn,        ///< halts the bulk IN endpoint once, before reply `n`
    MaxMessageStall, ///< stalls the largest-message request (vendor request 8)
    SmallUpdateMessages, ///< largest message 16,406 bytes in the OS, 4,118 in update mode
    PowerLoss,      ///< loses power at request `chunk` of `phase` and stays off until plugged in
    TraceFirst,     ///< a vendor-specific trace interface (0) before the main interface (1)
    SlowBoot,       ///< answers no identity request in the first second after each enumeration
    NoSerialInUpdateMode, ///< no serial number string (nor interface string) in update mode
    /// Whenever it leaves the bus (a reboot, a pulled cable), its transfers
    /// first end with transaction errors; the removal shows 150 ms later.
    LeaveWithErrors,
    StallOut,       ///< halts the bulk OUT endpoint once, at request `n`
    NakOut,         ///< from request `n` on, NAKs every bulk OUT transfer until it leaves the bus
};

/// Timing: no delays (tests) or realistic delays (demo).
enum class ESpeed { Fast, Real };

/// Request kinds the `unplug` scenario can pull the cable at; `power-loss`
/// also takes Reboot, the reboot into the OS that ends an update.
enum class EPhase { Info, Erase, Begin, Data, End, Reboot };

/// Bounds of the `flash` key, in MiB.
constexpr uint32_t kMinFlashMiB = 1;
constexpr uint32_t kMaxFlashMiB = 1024;

struct SScenario {
    EScenario scenario = EScenario::Normal;
    ESpeed speed = ESpeed::Real;   ///< key speed=fast|real
    uint16_t osVersion = 110;      ///< key version: OS in flash at start
    uint16_t osBuild = 100;        ///< key build
    uint32_t n = 1;                ///< drop-reply: request number; bad-crc, stall-in: reply number (from 1)
    uint32_t block = 0;            ///< refuse-erase: block index
    uint32_t chunk = 1;            ///< refuse-data: chunk number; unplug, power-loss: occurrence in the phase (from 1)
    EPhase phase = EPhase::Data;   ///< unplug, power-loss
    uint32_t times = 0;            ///< refuse-*: refusals before the fault is gone; 0 (default): never gone
    uint32_t claims = 1;           ///< busy: claims refused before one succeeds
    uint32_t factor = 4;           ///< slow: delay multiplier
    /// Key flash: the flash area in MiB (kMinFlashMiB to kMaxFlashMiB), in
    /// blocks of 64 KiB. Its memory is taken only as it is written.
    uint32_t flashMiB = 4;
    /// Key serial: the serial number (1 to 99,999,999); none = the maker's
    /// default for a single instrument.
    std::optional<uint32_t> serialNumber;
};

/// Parses NAME[,key=value...]. On failure returns false and a one-line error
/// naming the offending part.
bool ParseScenario(std::string_view text, SScenario& out, std::string& error);

/// The serial number of the instrument at place `index` (from 0) among those
/// plugged in together: the scenario's own, else 142857 + index.
uint32_t SerialNumberFor(const SScenario& scenario, size_t index);

/// The scenario names, in the order of EScenario.
std::span<const std::string_view> ScenarioNames();

/// The name of a scenario.
std::string_view ScenarioName(EScenario scenario);

/// What a scenario's instrument does, in a few words, for the usage text.
std::string_view ScenarioSummary(EScenario scenario);

/// The keys a scenario takes besides the common ones (speed, version,
/// build, serial, flash), comma-separated; empty when none.
std::string_view ScenarioKeys(EScenario scenario);

} // namespace Lumo::Emulator
