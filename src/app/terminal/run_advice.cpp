/*
 * Composes the advice for a run from a cause code and the phase in which the run ended. RunAdvice
 * looks the code up in a constant table for what happened, adds the sentence from
 * InstrumentStateText, and closes with what to do next. Once the instrument has been told to
 * restart for the update, the phase decides that last part; before then the table does. Nothing is
 * stored between calls.
 */
#include "app/terminal/run_advice.h"

#include <string_view>

namespace {

// Both char pointers must be non-null, since RunAdvice reads through them without a test; an
// absent next step is "", not a null pointer.
struct SCauseText {
    std::string_view code;
    const char* what;
    /// What to do before anything was written; empty: the general advice.
    const char* next;
};

// One line per cause: the engine's and the sequencer's causes, then the
// terminal run's own.
constexpr SCauseText kCauses[] = {
    {"disconnected", "The instrument was disconnected during the update.", ""},
    {"timeout", "The instrument stopped answering.", ""},
    {"port-error", "The USB connection to the instrument failed.", ""},
    {"no-it-protocol", "The instrument does not offer the update protocol.",
     "This instrument cannot be updated with this program."},
    {"not-in-update-mode", "The instrument did not restart into update mode.",
     "Switch the instrument off and on, then run lumo-update again."},
    {"version-mismatch", "After the update the instrument reports another OS version than the image.",
     "Run lumo-update --check to see which OS it runs, then run lumo-update again."},
    {"erase-refused", "The instrument refused to erase its flash memory.", ""},
    {"begin-refused", "The instrument refused to take the update.", ""},
    {"data-refused", "The instrument refused part of the update.", ""},
    {"checksum-rejected", "The instrument found the received update damaged.", ""},
    {"no-flash", "The instrument reports no flash memory for the update.",
     "This instrument cannot be updated with this program."},
    {"message-too-small", "The instrument's USB messages are too small to carry the update.",
     "This instrument cannot be updated with this program."},
    {"protocol-broken", "The instrument answered out of turn.", ""},
    {"image-invalid", "The OS image is damaged; nothing was sent.",
     "Use an undamaged image (lumo-image verify FILE checks one)."},
    {"not-ready", "The instrument was not ready for the update.", ""},
    {"no-progress", "The update made no progress.", ""},
    {"no-instrument", "No Lumo Q7L was found.",
     "Connect the instrument, switch it on and run lumo-update again (--wait gives it more time)."},
    {"cannot-open", "The instrument cannot be opened.",
     "See the detail below; --list shows each instrument's access."},
    {"driver-missing", "The instrument is connected, but its driver is not installed.",
     "Run the installer again, then run lumo-update again."},
    {"in-use", "Another program is using the instrument.", "Close that program and run lumo-update again."},
    {"usb-failed", "USB could not be started.", "See the detail below."},
    {"several-instruments", "Several instruments are connected.", "Choose one with --device SERIAL|PORT."},
    {"device-not-found", "No connected instrument matches --device.", "See the list below."},
    {"image-older", "The image holds an older OS than the instrument runs.",
     "To install it anyway, add --allow-older."},
    {"image-same", "The instrument already runs this OS.",
     "To install it again, add --allow-reinstall."},
    {"interrupted", "The update was stopped.", "Run lumo-update again to update it."},
};

// True for the phases that leave an incomplete OS behind. RebootToOs is not among them, because
// the image is fully written by then and RunAdvice gives it a text of its own.
bool Erased(ERunPhase phase)
{
    return phase == ERunPhase::Erasing || phase == ERunPhase::Writing;
}

} // namespace

std::string InstrumentStateText(ERunPhase phase)
{
    // There is no default label, so a value outside the enumerators falls through to the empty
    // string at the end. The sentences carry no trailing space; RunAdvice adds it.
    switch (phase) {
    case ERunPhase::Waiting:
    case ERunPhase::Connecting:
    case ERunPhase::Ready:
    case ERunPhase::Finished:
        return "The instrument's OS has not been changed.";
    case ERunPhase::RebootToUpdate:
        return "The instrument's OS has not been erased, but the instrument may stay in update mode.";
    case ERunPhase::Erasing:
    case ERunPhase::Writing:
        return "The instrument's OS is incomplete: it starts in update mode only.";
    case ERunPhase::RebootToOs:
        return "The new OS was written completely, but the instrument has not confirmed it yet.";
    }
    return "";
}

std::string RunAdvice(const std::string& code, ERunPhase phase)
{
    const SCauseText* cause = nullptr;
    for (const SCauseText& c : kCauses) {
        // This compares the characters, not the pointers. The loop runs on after a match, so with
        // a duplicate code the later entry would win; the codes in the table are distinct.
        if (c.code == code)
            cause = &c;
    }
    // An unknown or empty code leaves cause null and gets the general sentence, so cause is tested
    // again before its next step is read below.
    std::string text = cause ? cause->what : "The update failed.";
    // Set-up errors come before any instrument was spoken to.
    const bool setUp = code == "several-instruments" || code == "device-not-found" || code == "usb-failed";
    text += " " + (setUp ? std::string() : InstrumentStateText(phase) + " ");
    // The phase is tested before the cause's own next step. Example: "interrupted" in Ready ends
    // with the table's "Run lumo-update again to update it.", but in Writing it ends with the
    // sentence below, since the update has to be finished.
    if (Erased(phase) || phase == ERunPhase::RebootToUpdate) {
        text += "Connect the instrument and run lumo-update again to finish the update.";
    } else if (phase == ERunPhase::RebootToOs) {
        text += "Run lumo-update --check to confirm that it runs the new OS; if it stays in update mode, run "
                "lumo-update again to finish the update.";
    } else if (cause && *cause->next) {
        // An empty next step fails this test: "timeout" in Connecting therefore gets the cable
        // advice below.
        text += cause->next;
    } else {
        text += "Check the USB cable and run lumo-update again.";
    }
    return text;
}
