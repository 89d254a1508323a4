// lumo-virtual: runs a command with an emulated Lumo Q7L on a virtual USB
// bus (umockdev), so that the unmodified lumo-update reaches it through
// libusb; with --state the instrument's flash, boot mode and versions last
// from one run to the next. A tool for testing, not installed.
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "lumo-virtual/child_process.h"
#include "lumo-virtual/preload.h"
#include "lumo-virtual/state_file.h"
#include "lumo-virtual/virtual_instrument.h"
#include "lumo-virtual/virtual_options.h"

namespace {

using namespace Lumo::Virtual;

/// lumo-virtual's own failures (the command's codes pass through).
constexpr int kExitToolFailed = 125;
/// How long a finished command's instrument may take to finish its work.
constexpr std::chrono::seconds kSettleLimit{60};

int Fail(const std::string& text)
{
    std::fprintf(stderr, "lumo-virtual: %s\n", text.c_str());
    return kExitToolFailed;
}

} // namespace

int main(int argc, char** argv)
{
    SVirtualOptions options;
    std::string error;
    if (!ParseVirtualOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "lumo-virtual: %s\n%s", error.c_str(), VirtualUsage().c_str());
        return kExitToolFailed;
    }
    if (options.help) {
        std::fputs(VirtualUsage().c_str(), stdout);
        return 0;
    }
    if (!CPreload::Loaded())
        return Fail(CPreload::Restart(argv));

    // Read before anything runs: a state file that cannot be used stops the
    // run and stays as it is.
    std::optional<Lumo::Emulator::SInstrumentState> kept;
    if (!options.stateFile.empty()) {
        Lumo::Emulator::SInstrumentState state;
        bool exists = false;
        if (!CStateFile::Load(options.stateFile, state, exists, error) || !CStateFile::CanSave(options.stateFile, error))
            return Fail(error);
        if (exists)
            kept = std::move(state);
    }

    // umockdev answers the command's ioctls over a socket: a command killed
    // mid-request must not take lumo-virtual down with a SIGPIPE. (The
    // command starts with the default again.)
    std::signal(SIGPIPE, SIG_IGN);
    CChildProcess child; // blocks the signals before any thread starts
    int code = 0;
    Lumo::Emulator::SInstrumentState final;
    bool settled = false;
    try {
        CVirtualInstrument instrument(options.scenario, kept);
        const std::string origin = options.stateFile.empty() ? "state not kept"
                                   : kept                    ? "state from " + options.stateFile
                                                             : "factory-fresh";
        std::fprintf(stderr, "lumo-virtual: emulated Lumo Q7L (%s), %s, on a virtual USB bus\n",
                     options.scenarioText.c_str(), origin.c_str());
        if (!child.Start(options.command, error, code)) {
            std::fprintf(stderr, "lumo-virtual: %s\n", error.c_str());
        } else {
            code = child.Wait();
        }
        final = instrument.PowerOff(options.cutPower, kSettleLimit, settled);
    } catch (const std::invalid_argument& e) {
        return Fail("state file " + options.stateFile + ": " + e.what());
    } catch (const std::exception& e) {
        return Fail(std::string("virtual USB bus: ") + e.what());
    }
    if (!options.cutPower && !settled)
        std::fprintf(stderr, "lumo-virtual: the instrument was still busy; its power was cut\n");
    if (!options.stateFile.empty() && !CStateFile::Save(options.stateFile, final, error))
        return Fail("the instrument's state was not saved: " + error);
    return code;
}
