#pragma once
// Device side of the Ctrl protocol (number 7, version 0): the running
// software's version, the protocols offered, reboots into a mode, version
// queries by selector and the serial number. Spoken in every mode. Not
// thread-safe: the instrument calls it under its own lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "emulator/device/image_check.h"

namespace Lumo::Emulator {

constexpr uint32_t kCtrlProtocol = 7;
constexpr uint32_t kCtrlVersion = 0;

/// Mode of the running software (Ctrl mode, also the OS kind).
enum class EMode : uint8_t { Os = 0, Update = 4 };

/// What a Ctrl request sees of the instrument.
struct SCtrlView {
    EMode mode = EMode::Os;
    SSoftwareVersion running;
    SSoftwareVersion boot;
    uint32_t serialNumber = 0;
    bool offersIt = false;
    bool offersUi = false;
    /// The OS the boot loader would start from flash; asked only when a
    /// request needs it (it reads flash).
    std::function<std::optional<SSoftwareVersion>()> flashOs;
};

/// What one request produced; the instrument carries it out.
struct SCtrlOutcome {
    bool understood = false;                ///< false: not a request of this protocol / malformed
    std::optional<uint32_t> replyId;
    std::vector<uint8_t> replyPayload;
    std::optional<EMode> reboot;            ///< restart into this mode (after the turnaround)
    std::optional<uint32_t> serialNumber;   ///< the new serial number
};

class CCtrlService {
public:
    /// Handles one request of Ctrl version 0.
    SCtrlOutcome Handle(uint32_t messageId, std::span<const uint8_t> payload, const SCtrlView& view) const;
};

} // namespace Lumo::Emulator
