// The program dies mid-update (SIGKILL, as when the computer crashes or the
// user kills it), or the instrument loses power, and the user starts the
// tool again: the second run, over the state the first one left, completes
// the update and the flash holds the image. lumo-update is the real program,
// reaching the emulated instrument through libusb under lumo-virtual; the
// moment of the kill comes from its --json progress, and the instrument's
// saved state shows where the kill landed.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "app/resources/embedded_image.h"
#include "virtual_run.h"
#include "virtual_state.h"

namespace {

namespace fs = std::filesystem;
using LumoTest::TempDir;
using namespace std::chrono_literals;
using Lumo::Emulator::SInstrumentState;
using LumoTest::CVirtualRun;
using LumoTest::FlashHoldsTheImage;
using LumoTest::ImageBytesInFlash;
using LumoTest::LoadVirtualState;

bool IsPhase(const nlohmann::json& e, const char* phase)
{
    return e.value("event", "") == "phase" && e.value("phase", "") == phase;
}

// The user starts the tool again over the same instrument; it completes the
// update: the instrument runs the image's OS from a committed image.
void SecondRunCompletes(const std::string& state)
{
    CVirtualRun run;
    // A run stopped after the image was written may leave an instrument that
    // already runs it: the next run installs it again instead of refusing.
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast", "--state", state},
                          run.Update({"--json", "--wait", "30", "--allow-reinstall"})));
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    ASSERT_TRUE(run.Result()) << run.Errors();
    EXPECT_EQ(run.Result()->value("result", ""), "done") << run.Result()->dump();
    const SInstrumentState after = LoadVirtualState(state);
    EXPECT_TRUE(after.imageCommitted);
    EXPECT_FALSE(after.updatePending) << "it boots into the OS";
    EXPECT_TRUE(FlashHoldsTheImage(after)) << ImageBytesInFlash(after) << " image bytes in flash";
}

enum class EKillAt { Erasing, Writing, RebootToOs };

struct SKillCase {
    const char* name;
    EKillAt at;
    /// The instrument loses power as soon as the tool is dead, instead of
    /// finishing what it was doing.
    bool cutPower;
};

} // namespace

TEST(KilledTool, SigkillInEachPhase_TheNextRunCompletesTheUpdate)
{
    const SKillCase cases[] = {
        {"erasing", EKillAt::Erasing, false},
        {"writing", EKillAt::Writing, false},
        {"writing, then power lost", EKillAt::Writing, true},
        {"rebooting into the OS", EKillAt::RebootToOs, false},
        {"rebooting into the OS, then power lost", EKillAt::RebootToOs, true},
    };
    const uint64_t imageSize = EmbeddedOsImage().size();
    for (const SKillCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"lumo-killed-tool"};
        const std::string state = (dir.path / "q7l.state").string();
        {
            // A real instrument's timing: each phase lasts long enough to be
            // caught from the progress output.
            CVirtualRun run;
            std::vector<std::string> options{"--scenario", "normal", "--state", state};
            if (c.cutPower)
                options.push_back("--cut-power");
            ASSERT_TRUE(run.Start(options, run.Update({"--json", "--wait", "30"})));
            const bool reached = run.WaitFor([&](const nlohmann::json& e) {
                switch (c.at) {
                case EKillAt::Erasing:
                    // Some blocks acknowledged, more to come.
                    return e.value("event", "") == "progress" && e.value("phase", "") == "erasing" &&
                           e.value("percent", 0) >= 10;
                case EKillAt::Writing:
                    return e.value("event", "") == "progress" && e.value("phase", "") == "writing" &&
                           e.value("bytes_written", uint64_t{0}) >= imageSize / 4;
                case EKillAt::RebootToOs:
                    return IsPhase(e, "reboot-to-os");
                }
                return false;
            });
            ASSERT_TRUE(reached) << run.Errors();
            ASSERT_TRUE(run.KillUpdate());
            EXPECT_EQ(run.Wait(), 128 + 9) << run.Errors();
            EXPECT_FALSE(run.Result()) << "a killed tool reports nothing more";
        }

        // Where the kill landed, from the instrument's side.
        const SInstrumentState left = LoadVirtualState(state);
        switch (c.at) {
        case EKillAt::Erasing:
            EXPECT_FALSE(left.imageCommitted);
            EXPECT_TRUE(left.updatePending);
            EXPECT_EQ(ImageBytesInFlash(left), 0u) << "nothing written yet";
            break;
        case EKillAt::Writing:
            EXPECT_FALSE(left.imageCommitted);
            EXPECT_TRUE(left.updatePending);
            EXPECT_GE(ImageBytesInFlash(left), imageSize / 4);
            EXPECT_LT(ImageBytesInFlash(left), imageSize);
            break;
        case EKillAt::RebootToOs:
            EXPECT_TRUE(left.imageCommitted);
            EXPECT_TRUE(FlashHoldsTheImage(left));
            // Left to itself the instrument finishes its restart into the
            // new OS; without power it never got there.
            EXPECT_EQ(left.updatePending, c.cutPower);
            break;
        }
        SecondRunCompletes(state);
    }
}

TEST(KilledTool, InstrumentLosesPowerInEachPhase_TheNextRunCompletesTheUpdate)
{
    // The tool sees the instrument vanish for good and gives up; the user
    // plugs it in again (the next run powers it up from what it kept).
    for (const char* phase : {"erase", "data", "end", "reboot"}) {
        SCOPED_TRACE(phase);
        TempDir dir{"lumo-killed-tool"};
        const std::string state = (dir.path / "q7l.state").string();
        {
            CVirtualRun run;
            ASSERT_TRUE(run.Start({"--scenario", std::string("power-loss,speed=fast,phase=") + phase, "--state", state},
                                  run.Update({"--json", "--wait", "3"})));
            const int code = run.Wait();
            ASSERT_TRUE(run.Result()) << run.Errors();
            EXPECT_NE(code, 0) << run.Result()->dump();
            EXPECT_EQ(run.Result()->value("result", ""), "failed") << run.Result()->dump();
        }
        const SInstrumentState left = LoadVirtualState(state);
        EXPECT_TRUE(left.updatePending) << "the boot loader keeps update mode";
        SecondRunCompletes(state);
    }
}
