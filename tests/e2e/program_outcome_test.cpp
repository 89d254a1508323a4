// How lumo-update ends, run as the program itself against emulated
// instruments: stopped by signals at each stage of an update, refusing an
// older or the same image, one error in words for people with a stable
// code, and set-up errors found before anything starts.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_run.h"
#include "support/wire_trace_line.h"

namespace {

using namespace LumoTest::Program;
using nlohmann::json;

// Added straight after a scenario, so it starts with the comma that separates the options:
// "normal" becomes "normal,speed=fast". The tests that send signals ask for speed=real instead.
constexpr const char* kFast = ",speed=fast";

// Parsing runs with exceptions off: a malformed or empty line yields a value that is no object,
// which marks the test as failed but lets the remaining lines be read. Such lines are left out, so
// the result can be shorter than the input, even empty; callers assert that it is not before they
// use back().
std::vector<json> JsonLines(const std::vector<std::string>& lines)
{
    std::vector<json> objects;
    for (const std::string& line : lines) {
        json object = json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (object.is_object())
            objects.push_back(std::move(object));
    }
    return objects;
}

/// IT frames (protocol 2) the host sent, by message id.
size_t SentItFrames(const std::string& trace, uint32_t id)
{
    size_t n = 0;
    for (const LumoTest::STraceLine& line : LumoTest::ParseTrace(trace)) {
        // Digits 8 to 15 hold the protocol and digits 24 to 31 the message id, each read as one
        // hexadecimal number, so "00000008" gives 8. The length test has to come before the substr
        // calls: on a shorter frame substr or stoul would throw and end the test with an exception
        // instead of skipping the frame.
        if (line.direction == "tx" && line.hex.size() >= 32 && std::stoul(line.hex.substr(8, 8), nullptr, 16) == 2 &&
            std::stoul(line.hex.substr(24, 8), nullptr, 16) == id)
            ++n;
    }
    return n;
}
// The tests count this message in the trace to learn whether a run got as far as changing the
// flash, independently of what the program reports about itself.
constexpr uint32_t kReqErase = 8;

// ---- stopping a run -----------------------------------------------------------

/// Before the first erase a Ctrl-C stops at once; SIGTERM and SIGHUP stop at
/// once at any stage. Each stop ends the JSON stream with the interrupted
/// result and says what state the instrument is in.
TEST(ProgramStop, SignalThatStopsAtOnce_EndsInterruptedWithTheInstrumentsState)
{
    // The advice follows from the erase requests: with none sent the OS "has not been erased",
    // afterwards it "is incomplete". Writing comes after erasing, so that row expects erase
    // requests too. SIGTERM and SIGHUP share one error text, which names both.
    const struct {
        const char* name;
        int signal;
        const char* waitFor; ///< the JSON line after which the signal goes
        const char* error;   ///< the error text
        const char* state;   ///< in the advice
        bool erased;         ///< an erase request went out before the stop
    } cases[] = {
        {"SIGINT while rebooting to update mode", SIGINT, "\"reboot-to-update\"",
         "Stopped by Ctrl-C (SIGINT) in phase reboot-to-update.", "has not been erased", false},
        {"SIGTERM while writing", SIGTERM, "\"phase\":\"writing\"",
         "Stopped by a request to end (SIGTERM or SIGHUP) in phase writing.", "is incomplete", true},
        {"SIGHUP while erasing", SIGHUP, "\"phase\":\"erasing\"",
         "Stopped by a request to end (SIGTERM or SIGHUP) in phase erasing.", "is incomplete", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTempPath trace;
        // Declared after the trace path and so destroyed before it: when an ASSERT leaves the loop
        // body early, the program is killed first and its trace file removed afterwards.
        CRunningProgram program({"--json", "--emulate=normal,speed=real", "--trace", trace.Path()});
        // An ASSERT, because a signal sent without having seen this line would test some other
        // stage than the row names.
        ASSERT_TRUE(program.WaitForLine(c.waitFor)) << c.waitFor;
        program.Signal(c.signal);
        // Wait has to come before LinesRead: it reads stdout to its end, and the result object
        // checked below is the last line.
        const SRun run = program.Wait();
        // 130 is the shell's convention for SIGINT, 128 + 2, and is expected here for all three
        // signals. A program killed by the signal itself would give -1, so this also shows that it
        // caught the signal and exited on its own.
        EXPECT_EQ(run.code, 130) << run.err;
        const std::vector<json> lines = JsonLines(program.LinesRead());
        ASSERT_FALSE(lines.empty());
        const json& result = lines.back();
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["result"], "interrupted");
        EXPECT_EQ(result["code"], "interrupted");
        EXPECT_EQ(result["exit_code"], 130);
        EXPECT_EQ(result["error"], c.error);
        EXPECT_NE(result["advice"].get<std::string>().find(c.state), std::string::npos) << result;
        EXPECT_NE(result["advice"].get<std::string>().find("run lumo-update again"), std::string::npos) << result;
        EXPECT_NE(run.err.find(c.state), std::string::npos) << run.err;
        // Compares two truth values, so it fails both when an erase went out too early and when
        // one that should have gone out is absent from the trace.
        EXPECT_EQ(SentItFrames(ReadFile(trace.Path()), kReqErase) > 0, c.erased);
        // Nothing was written after the stop: the transfer did not go on to
        // its end.
        EXPECT_EQ(run.out.find("Update completed successfully."), std::string::npos);
    }
}

/// Once erasing has begun, the first Ctrl-C only warns and the update goes
/// on; a second one within 5 s stops it.
TEST(ProgramStop, CtrlCWhileWriting_WarnsFirstAndStopsOnTheSecond)
{
    CTempPath trace;
    CRunningProgram program({"--json", "--emulate=normal,speed=real", "--trace", trace.Path()});
    ASSERT_TRUE(program.WaitForLine("\"phase\":\"writing\""));
    program.Signal(SIGINT);
    // The search goes on behind the "writing" line found above, so the warning has to come after
    // that line.
    ASSERT_TRUE(program.WaitForLine("Press Ctrl-C again within 5 s"));
    // Still running: more progress arrives after the warning.
    const size_t afterWarning = program.LinesRead().size();
    // Only lines behind the warning are looked at, so progress that was printed before it cannot
    // satisfy this wait.
    ASSERT_TRUE(program.WaitForLine("\"bytes_written\"")) << "no progress after the warning";
    ASSERT_TRUE(program.Running());
    EXPECT_GE(program.LinesRead().size(), afterWarning);
    // This has to reach the program within 5 s of the first signal, otherwise it would not count
    // as the second one. Anything added between the two signals must stay short.
    program.Signal(SIGINT);
    const SRun run = program.Wait();
    EXPECT_EQ(run.code, 130) << run.err;
    const std::vector<json> lines = JsonLines(program.LinesRead());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["result"], "interrupted");
    // A result on the last line does not rule out another one earlier in the stream, so the
    // results are counted as well.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "result"; }), 1);
    EXPECT_EQ(run.out.find("Update completed successfully."), std::string::npos);
    EXPECT_NE(run.err.find("run lumo-update again to finish the update"), std::string::npos) << run.err;
}

/// A first Ctrl-C while writing does not spoil the update: without a second
/// one it completes.
TEST(ProgramStop, SingleCtrlCWhileWriting_UpdateCompletes)
{
    // Without --json the output is plain text, so the start of writing is recognised by its
    // progress message and not by a phase.
    CRunningProgram program({"--headless", "--emulate=normal,speed=real"});
    ASSERT_TRUE(program.WaitForLine("Sending update..."));
    program.Signal(SIGINT);
    // Longer than the default 60 s, since the whole transfer has to finish at real speed. When the
    // time is up Wait kills the program, and the code would be -1.
    const SRun run = program.Wait(120);
    EXPECT_EQ(run.code, 0) << run.err;
    // Shows that the signal arrived in time: had it come after the transfer, the exit code and the
    // final message could be the same without the warning ever being tested.
    EXPECT_NE(run.out.find("Press Ctrl-C again within 5 s"), std::string::npos);
    EXPECT_NE(run.out.find("Update completed successfully."), std::string::npos);
}

// ---- older and the same image ---------------------------------------------------

TEST(ProgramVersions, CheckTellsUpToDateNewerAndOlderApart)
{
    // The rows surround the image's version 112, build 182. Builds 181 and 183 differ from it by
    // one each way, and version 114 with build 1 shows that the version decides before the build
    // does: 1 is below 182, yet the image counts as older. In update mode an update is on offer
    // without any version given.
    const struct {
        const char* scenario;
        int code;
        const char* verdict;
    } cases[] = {
        {"normal,version=112,build=182", 0, "The OS is up to date."},
        {"normal,version=110,build=100", 10, "An update is available."},
        {"normal,version=112,build=181", 10, "An update is available."},
        {"normal,version=112,build=183", 11, "The image is older than the OS of the Lumo Q7L"},
        {"normal,version=114,build=1", 11, "The image is older than the OS of the Lumo Q7L"},
        {"update-mode", 10, "An update is available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const SRun run = RunProgram(std::string("--check --emulate=") + c.scenario + kFast);
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_FALSE(lines.empty());
        // Only the beginning is compared, because the verdict can be followed by more text on the
        // same line.
        EXPECT_TRUE(lines.back().starts_with(c.verdict)) << lines.back();
    }
}

// The two permissions are separate: --allow-older does not let the same image in, as the fourth
// row shows. Each row is checked twice, by the reported result and by the erase requests in the
// trace.
TEST(ProgramVersions, OlderOrSameImage_RefusedUnlessAllowedAndUpdateModeAlwaysUpdated)
{
    const struct {
        const char* scenario;
        const char* options;
        int code;
        const char* code_name; ///< JSON "code"; empty for a completed update
    } cases[] = {
        {"normal,version=114,build=1", "", 5, "image-older"},
        {"normal,version=114,build=1", " --allow-older", 0, ""},
        {"normal,version=112,build=182", "", 6, "image-same"},
        {"normal,version=112,build=182", " --allow-older", 6, "image-same"},
        {"normal,version=112,build=182", " --allow-reinstall", 0, ""},
        {"update-mode", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + c.options);
        CTempPath trace;
        // The speed has to stand directly behind the scenario, since it continues the value of
        // --emulate; the options follow with their own leading space. The second row gives
        // "--emulate=normal,version=114,build=1,speed=fast --allow-older".
        const SRun run = RunProgram(std::string("--json --emulate=") + c.scenario + kFast + c.options + " --trace '" +
                                    trace.Path() + "'");
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::vector<json> lines = JsonLines(Lines(run.out));
        ASSERT_FALSE(lines.empty());
        const json& result = lines.back();
        EXPECT_EQ(result["exit_code"], c.code);
        const size_t erases = SentItFrames(ReadFile(trace.Path()), kReqErase);
        // An empty name begins with its terminating zero, which is false, so the rows that expect
        // a completed update take the else branch.
        if (*c.code_name) {
            EXPECT_EQ(result["result"], "refused");
            EXPECT_EQ(result["code"], c.code_name);
            EXPECT_EQ(erases, 0u) << "a refused image was written";
            // One error, naming the option that would allow it.
            EXPECT_NE(run.err.find(c.code == 5 ? "--allow-older" : "--allow-reinstall"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(result["result"], "done");
            EXPECT_TRUE(result["code"].is_null());
            EXPECT_GT(erases, 0u);
        }
    }
}

// ---- errors for people --------------------------------------------------------------

TEST(ProgramErrors, FailedUpdate_OneErrorInWordsThenTheDetailAndAStableCode)
{
    // Both texts are looked for in two places: the words in the first line of stderr and in the
    // JSON "advice", the detail in the second line of stderr and in the JSON "error". Refusing
    // block 0 already yields the advice that the OS is incomplete.
    const struct {
        const char* scenario;
        const char* code;
        const char* words;
        const char* detail;
    } cases[] = {
        {"refuse-erase", "erase-refused", "The instrument refused to erase its flash memory. The instrument's OS is incomplete",
         "ERROR: Instrument refused to erase flash block 0."},
        {"refuse-end", "checksum-rejected", "found the received update damaged. The instrument's OS is incomplete",
         "ERROR: Instrument rejected the checksum of the update."},
        {"no-it", "no-it-protocol", "does not offer the update protocol",
         "ERROR: Instrument does not support IT-protocol."},
        {"stuck-in-os", "not-in-update-mode", "did not restart into update mode",
         "ERROR: Synth is still not in update mode after reboot."},
        {"wrong-build", "version-mismatch", "another OS version than the image",
         "ERROR: Update seems to have failed. Lumo Q7L has version 112, build 183"},
        // The pipes fail as the instrument leaves: the port's text is the
        // detail, the cause is the instrument's leaving.
        {"unplug,phase=data,chunk=3", "disconnected",
         "The instrument was disconnected during the update. The instrument's OS is incomplete: it starts in "
         "update mode only. Connect the instrument and run lumo-update again to finish the update.",
         "CITProtocol::OnError "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const SRun text = RunProgram(std::string("--headless --emulate=") + c.scenario + kFast);
        EXPECT_EQ(text.code, 1);
        // One error: the words, then the detail; the detail is not also
        // among the progress texts.
        const std::vector<std::string> err = Lines(text.err);
        // An ASSERT, because the two lines are indexed below.
        ASSERT_EQ(err.size(), 2u) << text.err;
        EXPECT_NE(err[0].find(c.words), std::string::npos) << err[0];
        EXPECT_TRUE(err[1].starts_with(std::string("lumo-update: detail: ") + c.detail)) << err[1];
        // The prefix is cut off before searching. With it the search would hardly ever match, and
        // a detail repeated among the progress texts would go unnoticed.
        EXPECT_EQ(text.out.find(err[1].substr(std::string("lumo-update: detail: ").size())), std::string::npos)
            << text.out;

        // A second run of the same scenario with a newly emulated instrument, this time for the
        // JSON form of the same failure.
        const SRun run = RunProgram(std::string("--json --emulate=") + c.scenario + kFast);
        const std::vector<json> lines = JsonLines(Lines(run.out));
        ASSERT_FALSE(lines.empty());
        const json& result = lines.back();
        EXPECT_EQ(result["result"], "failed");
        EXPECT_EQ(result["code"], c.code);
        EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.detail)) << result;
        EXPECT_NE(result["advice"].get<std::string>().find(c.words), std::string::npos) << result;
    }
}

// A missing serial number does not stop the update, and the port still tells which instrument it
// was.
TEST(ProgramErrors, InstrumentWithoutSerialNumber_SerialIsNull)
{
    const SRun run = RunProgram(std::string("--json --emulate=no-serial-string") + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<json> lines = JsonLines(Lines(run.out));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back()["serial"].is_null()) << lines.back();
    EXPECT_EQ(lines.back()["port"], "1-1");
}

// ---- set-up errors ---------------------------------------------------------------------

TEST(ProgramSetup, BeforeAnythingStarts_ExitTwoWithWhatWasAskedFor)
{
    // Every part has to occur somewhere in stderr. In the second row two instruments are emulated
    // and neither matches, so the message has to list both, each with its serial number and port.
    const struct {
        const char* args;
        std::vector<const char*> parts;
    } cases[] = {
        {"--headless --emulate=normal,speed=fast --trace /nonexistent-dir/t.txt",
         {"cannot write the trace file /nonexistent-dir/t.txt: No such file or directory"}},
        {"--headless --device Q7L99999999 --emulate=normal,speed=fast --emulate=normal,speed=fast",
         {"serial number Q7L99999999", "Q7L00142857", "Q7L00142858", "port 1-1", "port 1-2"}},
        {"--headless --device q7l00142857 --emulate=normal,speed=fast",
         {"serial number q7l00142857", "case-sensitive", "--device Q7L00142857"}},
        {"--json --device 1-7 --emulate=normal,speed=fast", {"USB port 1-7", "Q7L00142857"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const SRun run = RunProgram(c.args);
        EXPECT_EQ(run.code, 2) << run.err;
        for (const char* part : c.parts)
            EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
        // Holds in both directions: the hint about case appears for the lower-case serial number
        // and for no other row. The search is itself case-sensitive, so "Q7L99999999" does not
        // count as "q7l".
        EXPECT_EQ(run.err.find("case-sensitive") != std::string::npos,
                  std::string(c.args).find("q7l") != std::string::npos);
        // A wrong choice of instrument has to end the run, not lead to a request to connect one.
        EXPECT_EQ(run.out.find("Please connect"), std::string::npos) << run.out;
    }
}

// /dev/full can be opened, but each write to it fails for lack of space. The run therefore passes
// the check that rejects a path that cannot be opened with code 2, and meets the error only once
// it writes.
TEST(ProgramSetup, TraceThatCannotBeWritten_IsReportedAndTheUpdateGoesOn)
{
    const SRun run = RunProgram(std::string("--headless --emulate=normal") + kFast + " --trace /dev/full");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Unable to write the trace file /dev/full: No space left on device"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Update completed successfully."), std::string::npos);
}

TEST(ProgramSetup, WindowWithoutDisplay_SaysToUseHeadless)
{
    // WAYLAND_DISPLAY is removed in both rows, so that the desktop session in which the tests run
    // cannot provide a window after all.
    const struct {
        const char* env;
    } cases[] = {
        {"-u DISPLAY -u WAYLAND_DISPLAY"},
        {"-u WAYLAND_DISPLAY DISPLAY=:4711"}, // named, but nothing there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // Neither --headless nor --json is given, so the program tries to open its window.
        const SRun run = RunProgram(std::string("--emulate=normal") + kFast, c.env);
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_NE(run.err.find("lumo-update --headless"), std::string::npos) << run.err;
    }
}

TEST(ProgramSetup, ListAsJson_OneObjectPerInstrumentThenTheCount)
{
    // The objects are expected in the order of the --emulate options. The third instrument is held
    // by another program, yet it is listed and counted, and the exit code stays 0.
    const SRun run = RunProgram(std::string("--list --json --emulate=normal") + kFast +
                                " --emulate=update-mode,serial=77" + kFast + " --emulate=busy,claims=1000" + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<json> lines = JsonLines(Lines(run.out));
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0]["event"], "instrument");
    EXPECT_EQ(lines[0]["serial"], "Q7L00142857");
    EXPECT_EQ(lines[0]["port"], "1-1");
    EXPECT_EQ(lines[0]["os"], (json{{"version", 110}, {"build", 100}}));
    EXPECT_EQ(lines[0]["access"], "usable");
    EXPECT_EQ(lines[1]["port"], "1-2");
    // The number 77 from the scenario is padded with zeros to eight digits.
    EXPECT_EQ(lines[1]["serial"], "Q7L00000077");
    EXPECT_EQ(lines[1]["mode"], "Update");
    EXPECT_EQ(lines[2]["access"], "held-by-other");
    EXPECT_EQ(lines[3]["event"], "result");
    EXPECT_EQ(lines[3]["count"], 3);
    EXPECT_EQ(lines[3]["exit_code"], 0);
}

} // namespace
