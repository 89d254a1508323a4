// lumo-update from the command line: the headless update against the
// emulated instrument, its exit codes, its output and its wire trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/resources/embedded_image.h"
#include "lumo_version.h"
#include "protocol/crc16.h"
#include "program_run.h"
#include "app/terminal/headless_progress.h"
#include "support/recording_port.h"
#include "support/wire_trace_line.h"

namespace {

using namespace LumoTest::Program;

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

/// Checks every trace line and returns the image carried by the CReqXfrData
/// frames sent (protocol 2, id 4), with the chunk sizes in `sizes`; `tx` and
/// `rx` count the Ctrl and IT frames each way.
std::vector<uint8_t> ImageFromTrace(const std::string& trace, std::vector<uint32_t>& sizes, size_t& tx, size_t& rx)
{
    std::vector<uint8_t> image;
    tx = rx = 0;
    uint64_t previous = 0;
    for (const LumoTest::STraceLine& line : LumoTest::ParseTrace(trace)) {
        const bool sent = line.direction == "tx";
        EXPECT_GE(line.micros, previous) << "time stamps go back";
        previous = line.micros;
        const std::vector<uint8_t> frame = LumoTest::Bytes(line.hex);
        EXPECT_GE(frame.size(), 18u);
        if (frame.size() < 18)
            continue;
        EXPECT_EQ(U32(frame, 0), frame.size());
        const uint16_t crc = static_cast<uint16_t>(frame[frame.size() - 2] << 8 | frame.back());
        EXPECT_EQ(Tarn::Port::Crc16(frame.data(), static_cast<uint32_t>(frame.size() - 2), 0xFFFF), crc);
        if (U32(frame, 4) != 6) // display frames have no replies
            (sent ? tx : rx)++;
        if (sent && U32(frame, 4) == 2 && U32(frame, 12) == 4) {
            const uint32_t n = U32(frame, 16);
            image.insert(image.end(), frame.begin() + 20, frame.begin() + 20 + n);
            sizes.push_back(n);
        }
    }
    return image;
}

TEST(HeadlessCommandLine, NormalUpdate_ExitsZeroAndTraceHoldsEveryFrame)
{
    CTempPath trace;
    const SRun run = RunProgram("--headless --emulate=normal,speed=fast --trace '" + trace.Path() + "'");
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update completed successfully.");
    EXPECT_EQ(lines.front(), "OS in this program: v1.12");
    EXPECT_TRUE(run.err.empty()) << run.err;
    // A pipe gets plain lines, never a line redrawn in place; the last
    // progress line names the whole image and the running time.
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    EXPECT_EQ(run.out.find('\033'), std::string::npos);
    const auto full = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Progress: 100%"); });
    ASSERT_NE(full, lines.end()) << run.out;
    const std::string total = CHeadlessProgress::FormatBytes(EmbeddedOsImage().size());
    EXPECT_NE(full->find("(" + total + " of " + total + ", "), std::string::npos) << *full;
    EXPECT_NE(full->find(", elapsed 0:"), std::string::npos) << *full;

    std::vector<uint32_t> sizes;
    size_t tx = 0, rx = 0;
    const std::vector<uint8_t> sent = ImageFromTrace(ReadFile(trace.Path()), sizes, tx, rx);
    const auto image = EmbeddedOsImage();
    EXPECT_EQ(sent, std::vector<uint8_t>(image.begin(), image.end()));
    // Stop and wait: one reply for every Ctrl and IT request but the two
    // reboot requests.
    EXPECT_EQ(tx, rx + 2);
}

TEST(HeadlessCommandLine, SmallMessages_ImageGoesOutAs161ChunksOf4096AndOneOf392)
{
    CTempPath trace;
    const SRun run = RunProgram("--headless --emulate=small-messages,speed=fast --trace '" + trace.Path() + "'");
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<uint32_t> sizes;
    size_t tx = 0, rx = 0;
    ImageFromTrace(ReadFile(trace.Path()), sizes, tx, rx);
    ASSERT_EQ(sizes.size(), 162u);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 4096u), 161);
    EXPECT_EQ(sizes.back(), 392u);
}

TEST(HeadlessCommandLine, FailedUpdate_ExitsOneWithTheErrorText)
{
    const struct {
        const char* scenario;
        const char* error;
    } cases[] = {
        {"no-it", "ERROR: Instrument does not support IT-protocol."},
        {"stuck-in-os", "ERROR: Synth is still not in update mode after reboot."},
        {"wrong-build", "ERROR: Update seems to have failed. Lumo Q7L has version 112, build 183"},
        {"refuse-begin", "ERROR: Unable to initiate data transfer."},
        {"refuse-erase", "ERROR: Instrument refused to erase flash block 0."},
        {"refuse-end", "ERROR: Instrument rejected the checksum of the update."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const SRun run = RunProgram(std::string("--headless --emulate=") + c.scenario + ",speed=fast");
        EXPECT_EQ(run.code, 1);
        // Words for people first, then the text as the detail.
        const std::vector<std::string> err = Lines(run.err);
        ASSERT_EQ(err.size(), 2u) << run.err;
        EXPECT_EQ(err[1], std::string("lumo-update: detail: ") + c.error);
        EXPECT_EQ(run.out.find("Update completed successfully."), std::string::npos);
    }
}

TEST(HeadlessCommandLine, BadOptions_ExitTwoWithAClearError)
{
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"--headless --emulate=warp-speed", "unknown scenario"},
        {"--headless --emulate=normal,speed=ludicrous", "bad value"},
        {"--headless --trace", "--trace needs a file name"},
        {"--headless image.bin", "unexpected argument 'image.bin'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const SRun run = RunProgram(c.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(HeadlessCommandLine, Help_PrintsUsageAndExitsZero)
{
    const SRun run = RunProgram("--help");
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.out.starts_with("Usage: lumo-update")) << run.out;
}

TEST(HeadlessCommandLine, Version_PrintsTheToolsVersionAndBuildAndTheEmbeddedOs)
{
    // The first line is the project version: the Debian package and the
    // AppStream release carry the same number.
    const SRun run = RunProgram("--version");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "lumo-update " LUMO_VERSION "\n"
                       "Build: " LUMO_BUILD "\n"
                       "OS image: v1.12 (version 112, build 182), embedded\n");
    EXPECT_EQ(run.err, "");
}

TEST(HeadlessCommandLine, UnwritableTrace_ExitsTwoBeforeTouchingTheInstrument)
{
    const SRun run = RunProgram("--headless --emulate=normal,speed=fast --trace /nonexistent-dir/t.txt");
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("/nonexistent-dir/t.txt"), std::string::npos) << run.err;
}

} // namespace
