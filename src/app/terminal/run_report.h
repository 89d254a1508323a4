#pragma once
// What a terminal run reports besides the window's texts: the phase it is
// in, the image bytes the instrument has acknowledged, and the outcome.
// The terminal display and the JSON writer both implement it. All calls on
// the GUI thread, like IProgress.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/progress.h"

/// The phases of a terminal run, in the order an update passes them.
enum class ERunPhase : int {
    Waiting = 0,        ///< no instrument connected yet
    Connecting = 1,     ///< asking the instrument for its versions
    Ready = 2,          ///< versions known; the update can start
    RebootToUpdate = 3, ///< the instrument reboots into update mode
    Erasing = 4,        ///< flash blocks are erased
    Writing = 5,        ///< the image is sent
    RebootToOs = 6,     ///< the instrument reboots into its new OS
    Finished = 7,       ///< the outcome is decided
};

/// The phase's name in the JSON stream ("waiting", "reboot-to-update", ...).
const char* RunPhaseName(ERunPhase phase);

/// A version and build as the instrument or the image gives them.
struct SRunVersion {
    uint16_t version = 0;
    uint16_t build = 0;
};

/// How a terminal run ended.
struct SRunOutcome {
    /// The process exit code (exit_codes.h).
    int exitCode = 0;
    /// "done", "up-to-date", "update-available", "image-older", "refused",
    /// "failed", "no-instrument", "cannot-open", "interrupted".
    std::string result;
    /// The cause's short name (docs/json.md lists them); empty unless the
    /// run failed, was refused or was interrupted.
    std::string code;
    /// The error text as the engine or the session gave it; empty unless
    /// the run failed.
    std::string error;
    /// What happened, the state the instrument is left in and what to do
    /// next, in words for people; empty when `code` is.
    std::string advice;
    /// The instrument's OS as last reported (the new one after an update).
    std::optional<SRunVersion> instrument;
    /// The image's OS.
    std::optional<SRunVersion> image;
    /// The instrument's serial number and USB port, when one was connected.
    std::string serialNumber;
    std::string port;
};

class IRunReport : public IProgress {
public:
    /// The run entered `phase`.
    virtual void ShowPhase(ERunPhase phase) = 0;
    /// `written` of `total` image bytes acknowledged by the instrument.
    virtual void ShowBytes(uint64_t written, uint64_t total) = 0;
    /// The run is over; the last call.
    virtual void ShowOutcome(const SRunOutcome& outcome) = 0;
    /// Time passes: called about every 100 ms while the run goes on, also
    /// when nothing else happens (an instrument that restarts says nothing),
    /// so that a display can show how long it has been waiting.
    virtual void Tick() {}

    /// The program owns its report through this interface.
    virtual ~IRunReport() = default;
};
