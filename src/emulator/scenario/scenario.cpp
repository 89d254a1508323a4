/*
 * Turns a scenario text such as "refuse-erase,block=3,times=2" into an SScenario and offers the
 * tables of names, summaries and keys for usage texts. ParseScenario finds the name first, since
 * the scenario decides through KeyAllowed and ExtraKeys which keys may follow; it then takes the
 * items from left to right and stops at the first error. Values go into a local result that is
 * copied to the caller only at the end, so a failed parse leaves the caller's scenario as it was.
 * The tables are constant and tied to EScenario by position alone; the functions share no changing
 * state.
 */
#include "emulator/scenario/scenario.h"

#include <array>
#include <charconv>
#include <set>

namespace Lumo::Emulator {

namespace {

// A name's index is the value of its enumerator: ParseScenario casts the index to EScenario, and
// ScenarioName indexes with the enumerator. A scenario inserted in one place must therefore go to
// the same position in EScenario, here and in kSummaries, or names and behaviour shift against
// each other without a compile error. The size is written out, so one initializer too few would
// leave an empty name at the end, and that would match an empty text.
constexpr std::array<std::string_view, 32> kNames = {
    "normal",       "update-mode", "no-ui",        "ui-no-text",     "no-it",
    "stuck-in-os",  "wrong-build", "refuse-erase", "refuse-begin",   "refuse-data",
    "refuse-end",   "drop-reply",  "bad-crc",      "unplug",         "busy",
    "small-messages", "large-messages", "empty-flash-list", "slow",
    "no-interrupt", "no-serial-string", "messages-4096", "stall-in",
    "max-message-stall", "small-update-messages", "power-loss",
    "trace-first", "slow-boot", "no-serial-in-update-mode",
    "leave-with-errors", "stall-out", "nak-out",
};

// A few words on each, for --help and the man page; in the order of kNames.
constexpr std::array<std::string_view, kNames.size()> kSummaries = {
    "an instrument in its OS that updates without fault",
    "already in update mode, as with an OS left incomplete",
    "update mode without the UI protocol",
    "a UI without a text display",
    "update mode without the IT protocol",
    "comes back in its OS from the reboot into update mode",
    "comes back from the final reboot with another build",
    "refuses the erase of a flash block",
    "refuses the start of the transfer",
    "refuses a data chunk",
    "refuses the end of the transfer (its checksum)",
    "never answers one request",
    "corrupts the CRC of one reply",
    "pulls the cable during a phase, comes back in update mode",
    "held by another program for a number of claims",
    "largest message 4,118 bytes",
    "largest message 65,600 bytes",
    "its memory layout lists no flash area",
    "realistic timing, a factor slower",
    "no interrupt endpoint on the control interface",
    "no serial number and no interface string",
    "largest message 4,096 bytes: chunks end on a packet",
    "stalls its bulk IN endpoint once, before one reply",
    "stalls the largest-message request",
    "largest message 16,406 bytes in its OS, 4,118 in update mode",
    "loses power during a phase and stays off",
    "a trace interface before the main interface",
    "answers no identity request in the first second after each enumeration",
    "no serial number in update mode",
    "transfers end with transaction errors before each removal",
    "halts its bulk OUT endpoint once",
    "stops taking bulk OUT transfers (NAKs them) from one request on",
};

// Keys a scenario takes besides the common ones.
std::string_view ExtraKeys(EScenario s)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a scenario is added. The strings are also what ScenarioKeys shows to users; KeyAllowed
    // splits them at commas, so they must hold no spaces.
    switch (s) {
    case EScenario::DropReply:
    case EScenario::BadCrc:
    case EScenario::StallIn:
    case EScenario::StallOut:
    case EScenario::NakOut:
        return "n";
    case EScenario::RefuseErase:
        return "block,times";
    case EScenario::RefuseData:
        return "chunk,times";
    case EScenario::RefuseBegin:
    case EScenario::RefuseEnd:
        return "times";
    case EScenario::Unplug:
    case EScenario::PowerLoss:
        return "phase,chunk";
    case EScenario::Busy:
        return "claims";
    case EScenario::Slow:
        return "factor";
    case EScenario::Normal:
    case EScenario::UpdateMode:
    case EScenario::NoUi:
    case EScenario::UiNoText:
    case EScenario::NoIt:
    case EScenario::StuckInOs:
    case EScenario::WrongBuild:
    case EScenario::SmallMessages:
    case EScenario::LargeMessages:
    case EScenario::EmptyFlashList:
    case EScenario::NoInterrupt:
    case EScenario::NoSerialString:
    case EScenario::Messages4096:
    case EScenario::MaxMessageStall:
    case EScenario::SmallUpdateMessages:
    case EScenario::TraceFirst:
    case EScenario::SlowBoot:
    case EScenario::NoSerialInUpdateMode:
    case EScenario::LeaveWithErrors:
        return "";
    }
    // Reached only with a value that is no enumerator; it then counts as a scenario without extra
    // keys.
    return "";
}

bool KeyAllowed(EScenario s, std::string_view key)
{
    if (key == "speed" || key == "version" || key == "build" || key == "serial" || key == "flash")
        return true;
    // Compares whole list items, so a part of a key does not pass. For refuse-erase the list is
    // "block,times": the first round compares "block" and leaves "times", the second finds no
    // comma, compares "times" and leaves an empty view, which ends the loop.
    std::string_view keys = ExtraKeys(s);
    while (!keys.empty()) {
        const size_t comma = keys.find(',');
        if (keys.substr(0, comma) == key)
            return true;
        keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
    }
    return false;
}

// Accepts plain decimal digits only: from_chars takes no leading space, no plus sign, no 0x and,
// for an unsigned type, no minus sign. Both bounds are inclusive, and `out` is written only on
// success.
bool ParseNumber(std::string_view text, uint32_t min, uint32_t max, uint32_t& out)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text, else "12x" would pass as 12. A number too
    // large for 32 bits is reported through ec.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return false;
    if (value < min || value > max)
        return false;
    out = value;
    return true;
}

// The match is exact and case-sensitive; `out` stays as it was when no name fits.
bool ParsePhase(std::string_view text, EPhase& out)
{
    static constexpr std::array<std::pair<std::string_view, EPhase>, 6> kPhases = {{
        {"info", EPhase::Info},
        {"erase", EPhase::Erase},
        {"begin", EPhase::Begin},
        {"data", EPhase::Data},
        {"end", EPhase::End},
        {"reboot", EPhase::Reboot},
    }};
    for (const auto& [name, phase] : kPhases) {
        if (name == text) {
            out = phase;
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t SerialNumberFor(const SScenario& scenario, size_t index)
{
    constexpr uint32_t kFirstSerialNumber = 142857;
    // A serial number given in the scenario wins over the index, so instruments made from one such
    // scenario all get the same number. Without one, index 2 gives 142859.
    return scenario.serialNumber.value_or(kFirstSerialNumber + static_cast<uint32_t>(index));
}

std::span<const std::string_view> ScenarioNames()
{
    // The span refers to a constant with static storage, so callers may keep it.
    return kNames;
}

std::string_view ScenarioSummary(EScenario scenario)
{
    // Indexed without a bounds check: the argument must be one of the enumerators.
    return kSummaries[static_cast<size_t>(scenario)];
}

std::string_view ScenarioKeys(EScenario scenario)
{
    return ExtraKeys(scenario);
}

std::string_view ScenarioName(EScenario scenario)
{
    return kNames[static_cast<size_t>(scenario)];
}

bool ParseScenario(std::string_view text, SScenario& out, std::string& error)
{
    const size_t comma = text.find(',');
    // Without a comma, find returns npos and substr takes the whole text as the name.
    const std::string_view name = text.substr(0, comma);
    SScenario result;
    bool found = false;
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            result.scenario = static_cast<EScenario>(i);
            found = true;
        }
    }
    if (!found) {
        error = "unknown scenario \"" + std::string(name) + "\"";
        return false;
    }
    // Holds views into `text`, which outlives the set, so no key is copied.
    std::set<std::string_view> seen;
    std::string_view rest = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Kept apart from `rest` because an empty rest does not mean the end. In "slow,factor=3," the
    // last comma leaves rest empty but more true, so one further round sees an empty item and
    // reports it as not being key=value.
    bool more = comma != std::string_view::npos;
    while (more) {
        const size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        more = next != std::string_view::npos;
        rest = more ? rest.substr(next + 1) : std::string_view{};
        const size_t eq = item.find('=');
        // A missing '=' and an empty key are both refused here. An empty value gets through and
        // fails later, in the parser of its key.
        if (eq == std::string_view::npos || eq == 0) {
            error = "expected key=value, got \"" + std::string(item) + "\"";
            return false;
        }
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        // Comes before the branches below, which look at the key alone: without it "normal,n=5"
        // would be accepted and the value stored without effect.
        if (!KeyAllowed(result.scenario, key)) {
            error = "scenario \"" + std::string(name) + "\" takes no key \"" + std::string(key) + "\"";
            return false;
        }
        if (!seen.insert(key).second) {
            error = "key \"" + std::string(key) + "\" given twice";
            return false;
        }
        bool ok = true;
        uint32_t number = 0;
        if (key == "speed") {
            // A value other than the two words also sets Real, which does no harm as ok is then
            // false and the result is dropped.
            ok = value == "fast" || value == "real";
            result.speed = value == "fast" ? ESpeed::Fast : ESpeed::Real;
        } else if (key == "version") {
            // The upper bound keeps the cast to 16 bits lossless and leaves out 0xFFFF, which the
            // Ctrl service sends in place of a version it cannot give. 70000 fails the range check
            // instead of being cut to 4464.
            ok = ParseNumber(value, 0, 0xFFFE, number);
            result.osVersion = static_cast<uint16_t>(number);
        } else if (key == "build") {
            ok = ParseNumber(value, 0, 0xFFFE, number);
            result.osBuild = static_cast<uint16_t>(number);
        } else if (key == "flash") {
            ok = ParseNumber(value, kMinFlashMiB, kMaxFlashMiB, result.flashMiB);
        } else if (key == "serial") {
            ok = ParseNumber(value, 1, 99'999'999, number);
            result.serialNumber = number;
        } else if (key == "n") {
            ok = ParseNumber(value, 1, UINT32_MAX, result.n);
        } else if (key == "block") {
            // Blocks are counted from 0, while requests, replies and chunks are counted from 1,
            // hence the different lower bounds.
            ok = ParseNumber(value, 0, UINT32_MAX, result.block);
        } else if (key == "chunk") {
            ok = ParseNumber(value, 1, UINT32_MAX, result.chunk);
        } else if (key == "phase") {
            ok = ParsePhase(value, result.phase);
            // Pulling the cable during a reboot is a plain unplug.
            ok = ok && !(result.scenario == EScenario::Unplug && result.phase == EPhase::Reboot);
        } else if (key == "times") {
            // "times=0" is an error: the default 0, a fault that never goes away, is had only by
            // leaving the key out.
            ok = ParseNumber(value, 1, 1000, result.times);
        } else if (key == "claims") {
            ok = ParseNumber(value, 1, 1000, result.claims);
        } else if (key == "factor") {
            ok = ParseNumber(value, 1, 100, result.factor);
        }
        if (!ok) {
            error = "bad value \"" + std::string(value) + "\" for key \"" + std::string(key) + "\"";
            return false;
        }
    }
    out = result;
    return true;
}

} // namespace Lumo::Emulator
