// Soak: consecutive updates in one process through the whole stack, the
// instrument pulled and plugged in again after each one. Every update must
// succeed; resident memory must stay flat once the process has warmed up, and
// the open file descriptors and threads must be the same after every update.
// Not part of the test suite (`make soak` runs it); LUMO_SOAK_UPDATES sets the
// number of updates (default 500).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "emulator/device/instrument_inspection.h"
#include "e2e/e2e_stack.h"
#include "emulator/device/image_check.h"
#include "support/pump.h"
#include "transfer/image_transfer.h"

namespace {

struct SUsage {
    long rssKiB = 0;
    int fds = 0;
    int threads = 0;
};

long StatusField(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

int OpenFds()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n - 1; // the directory itself
}

SUsage Usage()
{
    return SUsage{StatusField("VmRSS"), OpenFds(), static_cast<int>(StatusField("Threads"))};
}

int UpdatesWanted()
{
    const char* value = std::getenv("LUMO_SOAK_UPDATES");
    const int n = value ? std::atoi(value) : 500;
    return n > 0 ? n : 500;
}

} // namespace

TEST(Soak, ConsecutiveUpdates_SucceedWithFlatResources)
{
    const int updates = UpdatesWanted();
    const int warmedUp = updates >= 100 ? 50 : 1;
    LumoE2E::CStack stack("normal,speed=fast");
    ASSERT_TRUE(stack.WaitReady());
    const auto image = Lumo::Emulator::CheckBootImage(LumoE2E::CStack::Image());
    ASSERT_TRUE(image.has_value());

    SUsage first, atWarm;
    std::printf("%8s %10s %6s %8s\n", "update", "RSS KiB", "fds", "threads");
    for (int i = 1; i <= updates; ++i) {
        HandsOn(stack.Instrument()).ForgetLogs();
        stack.view.texts.clear();
        stack.view.percents.clear();
        ASSERT_TRUE(stack.StartUpdate()) << "update " << i;
        // WaitSettled counts every update of the stack: wait for this one.
        ASSERT_TRUE(LumoTest::PumpUntil(
            [&] {
                return stack.Finished() == i || stack.Engine().GetState() == CUpdateEngine::kError ||
                       stack.TransferState() == CITProtocol::Failed;
            },
            LumoE2E::CStack::kHangGuard))
            << "update " << i << " hangs";
        ASSERT_EQ(stack.Finished(), i) << "update " << i << " failed: "
                                       << (stack.view.texts.empty() ? "" : stack.view.texts.back());
        ASSERT_EQ(stack.view.texts.back(), "Update completed successfully.") << "update " << i;
        ASSERT_EQ(Inspect(stack.Instrument()).ReportedVersion(), *image) << "update " << i;
        ASSERT_TRUE(stack.Replug()) << "update " << i;
        ASSERT_TRUE(stack.WaitReady()) << "update " << i;

        const SUsage now = Usage();
        if (i == 1)
            first = now;
        if (i == warmedUp)
            atWarm = now;
        EXPECT_EQ(now.fds, first.fds) << "open file descriptors after update " << i;
        EXPECT_EQ(now.threads, first.threads) << "threads after update " << i;
        if (i == 1 || i % 50 == 0 || i == updates)
            std::printf("%8d %10ld %6d %8d\n", i, now.rssKiB, now.fds, now.threads);
        std::fflush(stdout);
        if (::testing::Test::HasFailure())
            break;
    }
    const SUsage last = Usage();
    std::printf("resident memory after update %d: %ld KiB, after update %d: %ld KiB (%+ld KiB)\n", warmedUp,
                atWarm.rssKiB, updates, last.rssKiB, last.rssKiB - atWarm.rssKiB);
    EXPECT_LE(last.rssKiB - atWarm.rssKiB, 2048) << "resident memory grew by more than 2 MB";
}
