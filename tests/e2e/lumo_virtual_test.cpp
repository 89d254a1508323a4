// lumo-virtual as a user runs it: the unmodified lumo-update reaches the
// emulated instrument through libusb on a umockdev bus, the instrument's
// state lasts from one run to the next in the --state file, and the exit
// code is the command's.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.h"
#include "lumo-virtual/state_file.h"
#include "virtual_run.h"
#include "virtual_state.h"

namespace {

namespace fs = std::filesystem;
using LumoTest::TempDir;
using LumoTest::ReadAll;
using namespace std::chrono_literals;
using Lumo::Emulator::SInstrumentState;
using Lumo::Virtual::CStateFile;
using LumoTest::CVirtualRun;
using LumoTest::FlashHoldsTheImage;
using LumoTest::LoadVirtualState;

// The os object of a result line, as "version.build".
std::string OsOf(const nlohmann::json& result, const char* which)
{
    const auto& os = result[which];
    if (!os.is_object())
        return "none";
    return std::to_string(os.value("version", 0)) + "." + std::to_string(os.value("build", 0));
}

} // namespace

TEST(LumoVirtual, FactoryFreshInstrument_IsUpdatedThroughLibusbAndTheNextRunMeetsTheNewOs)
{
    TempDir dir{"lumo-virtual-e2e"};
    const std::string state = (dir.path / "q7l.state").string();
    CVirtualRun first;
    ASSERT_TRUE(first.Start({"--scenario", "normal,speed=fast", "--state", state},
                            first.Update({"--json", "--wait", "30"})));
    ASSERT_EQ(first.Wait(), 0) << first.Errors();
    ASSERT_TRUE(first.Result());
    EXPECT_EQ(first.Result()->value("result", ""), "done");
    EXPECT_EQ(OsOf(*first.Result(), "instrument"), "112.182");
    EXPECT_FALSE(first.Result()->value("port", "").empty()) << "found on a USB port, not emulated in-process";
    EXPECT_NE(first.Errors().find("factory-fresh"), std::string::npos) << first.Errors();

    const SInstrumentState after = LoadVirtualState(state);
    EXPECT_TRUE(after.imageCommitted);
    EXPECT_FALSE(after.updatePending);
    EXPECT_TRUE(FlashHoldsTheImage(after));

    // The next run meets the instrument the first one left.
    CVirtualRun second;
    ASSERT_TRUE(second.Start({"--scenario", "normal,speed=fast", "--state", state},
                             second.Update({"--check", "--json", "--wait", "30"})));
    EXPECT_EQ(second.Wait(), 0) << second.Errors();
    ASSERT_TRUE(second.Result());
    EXPECT_EQ(second.Result()->value("result", ""), "up-to-date");
    EXPECT_EQ(OsOf(*second.Result(), "instrument"), "112.182");
}

TEST(LumoVirtual, InstrumentsThatMisbehaveOnTheBus_AreUpdatedThroughLibusb)
{
    const char* scenarios[] = {
        // At both reboots its transfers end with transaction errors (EPROTO)
        // before the removal shows.
        "leave-with-errors,speed=fast",
        // The bulk OUT endpoint halts instead of taking a chunk.
        "stall-out,n=12,speed=fast",
    };
    for (const char* scenario : scenarios) {
        SCOPED_TRACE(scenario);
        CVirtualRun run;
        ASSERT_TRUE(run.Start({"--scenario", scenario}, run.Update({"--json", "--wait", "30"})));
        ASSERT_EQ(run.Wait(), 0) << run.Errors();
        ASSERT_TRUE(run.Result());
        EXPECT_EQ(run.Result()->value("result", ""), "done");
        EXPECT_EQ(OsOf(*run.Result(), "instrument"), "112.182");
    }
}

TEST(LumoVirtual, WithoutState_EveryRunMeetsAFactoryFreshInstrument)
{
    for (int i = 0; i < 2; ++i) {
        CVirtualRun run;
        ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast,version=111,build=5"},
                              run.Update({"--check", "--json", "--wait", "30"})));
        EXPECT_EQ(run.Wait(), 10) << run.Errors();
        ASSERT_TRUE(run.Result());
        EXPECT_EQ(OsOf(*run.Result(), "instrument"), "111.5");
    }
}

TEST(LumoVirtual, ExitCode_IsTheCommandsOrSaysWhatFailed)
{
    struct SCase {
        std::vector<std::string> options;
        std::vector<std::string> command;
        int code;
        const char* error;
    };
    const SCase cases[] = {
        {{}, {"/bin/sh", "-c", "exit 7"}, 7, ""},
        {{}, {"/bin/sh", "-c", "kill -9 $$"}, 128 + 9, ""},
        {{}, {"lumo-no-such-command"}, 127, "cannot run lumo-no-such-command"},
        {{"--scenario", "no-such-scenario"}, {"true"}, 125, "--scenario"},
        {{"--bogus"}, {"true"}, 125, "unknown option --bogus"},
        // Refused before the command runs, not after its work is done.
        {{"--state", "/nonexistent-folder/q7l.state"}, {"/bin/sh", "-c", "echo ran"}, 125, "/nonexistent-folder"},
    };
    for (const SCase& c : cases) {
        CVirtualRun run;
        ASSERT_TRUE(run.Start(c.options, c.command));
        EXPECT_EQ(run.Wait(), c.code) << testing::PrintToString(c.command);
        EXPECT_NE(run.Errors().find(c.error), std::string::npos) << run.Errors();
        if (c.code == 125) {
            EXPECT_TRUE(run.Lines().empty()) << "the command must not run";
        }
    }
}

TEST(LumoVirtual, CommandSeesTheInstrumentsDeviceNode)
{
    // What any program under lumo-virtual finds: the instrument's node at
    // its first address on bus 1, as libusb does.
    CVirtualRun run;
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast"}, {"/bin/ls", "/dev/bus/usb/001"}));
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    EXPECT_EQ(run.Lines(), (std::vector<std::string>{"002"})) << run.Errors();
}

TEST(LumoVirtual, ACommandDyingInTheMiddleOfARequest_LeavesTheInstrumentServed)
{
    // umockdev cannot read the request of a process that died in it (here:
    // a URB at an address no process can read; umockdev ends the process).
    // The instrument must stay on the bus for the next program.
    TempDir dir{"lumo-virtual-e2e"};
    const std::string state = (dir.path / "q7l.state").string();
    CVirtualRun run;
    std::vector<std::string> update = run.Update({"--json", "--wait", "30"});
    std::vector<std::string> command{"/bin/sh", "-c", "\"$0\" bad-urb /dev/bus/usb/001/002; exec \"$@\"",
                                     LUMO_USBFS_CLIENT};
    command.insert(command.end(), update.begin(), update.end());
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast", "--state", state}, command));
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    ASSERT_TRUE(run.Result()) << run.Errors();
    EXPECT_EQ(run.Result()->value("result", ""), "done");
    EXPECT_TRUE(FlashHoldsTheImage(LoadVirtualState(state)));
}

TEST(LumoVirtual, AClaimGoesWithTheProgramThatDiedHoldingIt)
{
    // The kernel releases an interface when its holder's descriptors close;
    // so does the virtual bus, or the next program finds the instrument in
    // use by nobody.
    CVirtualRun run;
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast"},
                          {"/bin/sh", "-c", "\"$0\" claim /dev/bus/usb/001/002 die; \"$0\" claim /dev/bus/usb/001/002",
                           LUMO_USBFS_CLIENT}));
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    EXPECT_EQ(run.Lines(), (std::vector<std::string>{"claimed", "claimed"})) << run.Errors();
}

TEST(LumoVirtual, AClaimThatAnotherLiveProgramHolds_IsRefusedAsBusy)
{
    // The second claim comes once the first program has printed its own;
    // that one still holds the interface.
    CVirtualRun run;
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast"},
                          {"/bin/sh", "-c",
                           "\"$0\" claim /dev/bus/usb/001/002 hold | { read line; echo \"$line\"; "
                           "\"$0\" claim /dev/bus/usb/001/002; }; exit 0",
                           LUMO_USBFS_CLIENT}));
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    EXPECT_EQ(run.Lines(), (std::vector<std::string>{"claimed", "busy"})) << run.Errors();
}

TEST(LumoVirtual, DamagedOrForeignStateFile_StopsTheRunAndIsLeftAsItWas)
{
    TempDir dir{"lumo-virtual-e2e"};
    SInstrumentState small;
    small.flashAddress = 0x40000;
    small.flashBlockSize = 16;
    small.flashBlocks = 4;
    std::vector<uint8_t> good = CStateFile::Encode(small);
    std::vector<uint8_t> cut = good;
    cut.resize(cut.size() - 3);
    struct SCase {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    const SCase cases[] = {
        {"another file", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a lumo-virtual state file"},
        {"cut short", cut, "damaged"},
        {"another instrument's flash", good, "another layout"},
    };
    for (const SCase& c : cases) {
        const fs::path state = dir.path / "q7l.state";
        const fs::path marker = dir.path / "ran";
        std::ofstream(state, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                    static_cast<std::streamsize>(c.bytes.size()));
        CVirtualRun run;
        ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast", "--state", state.string()},
                              {"/usr/bin/touch", marker.string()}));
        EXPECT_EQ(run.Wait(), 125) << c.what;
        EXPECT_NE(run.Errors().find(c.error), std::string::npos) << c.what << ": " << run.Errors();
        EXPECT_NE(run.Errors().find(state.string()), std::string::npos) << c.what << ": " << run.Errors();
        EXPECT_FALSE(fs::exists(marker)) << c.what << ": the command must not run";
        EXPECT_EQ(ReadAll(state), c.bytes) << c.what << ": the file must stay as it was";
    }
}

TEST(LumoVirtual, TerminatedWhileTheCommandRuns_PassesItOnAndStillSavesTheState)
{
    TempDir dir{"lumo-virtual-e2e"};
    const std::string state = (dir.path / "q7l.state").string();
    CVirtualRun run;
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast", "--state", state},
                          {"/bin/sh", "-c", "echo started; exec sleep 30"}));
    ASSERT_TRUE(run.WaitFor([](const nlohmann::json&) { return true; }, 30s));
    std::this_thread::sleep_for(100ms); // the shell has become sleep
    // lumo-virtual is the process CVirtualRun started: SIGTERM it alone.
    ASSERT_TRUE(run.TerminateVirtual());
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Errors();
    EXPECT_EQ(LoadVirtualState(state).bootVersion.version, 30);
}
