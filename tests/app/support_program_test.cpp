// The support kit through the real program: the history across runs (a
// failed run, a done one with its trace, a check that is no attempt, a run
// killed with SIGKILL mid-update through libusb), a history that cannot be
// written, the doctor over an instrument on a virtual USB bus and over
// emulated ones, and the report with each of its sections.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/history/image_digest.h"
#include "app/resources/embedded_image.h"
#include "e2e/program_run.h"
#include "e2e/virtual_run.h"
#include "support/temp_dir.h"

namespace {

using LumoTest::CVirtualRun;
using LumoTest::Program::Lines;
using LumoTest::Program::ReadFile;
using LumoTest::Program::RunProgram;
using LumoTest::Program::SRun;
using nlohmann::json;

/// XDG_STATE_HOME pointed at a folder of the test's own while it lives, so
/// that the program's history goes there.
class CStateHome {
public:
    // Keeps the old value before setting the new one. It is copied into a string because the
    // pointer getenv returns may no longer be valid after setenv. Programs started afterwards
    // inherit the changed environment.
    explicit CStateHome(const std::string& path)
    {
        if (const char* old = std::getenv("XDG_STATE_HOME")) {
            m_had = true;
            m_old = old;
        }
        setenv("XDG_STATE_HOME", path.c_str(), 1);
    }
    // Puts back what was there: the old value if the variable was set, even to an empty text, and
    // otherwise no variable at all. An empty one is not the same as an unset one, hence m_had
    // beside m_old.
    ~CStateHome() { m_had ? setenv("XDG_STATE_HOME", m_old.c_str(), 1) : unsetenv("XDG_STATE_HOME"); }
    // A copy would restore the variable a second time, possibly while the first object still needs
    // it changed.
    CStateHome(const CStateHome&) = delete;
    CStateHome& operator=(const CStateHome&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// Reads the history by running the program itself, one JSON object per output line, in the order
// printed. The caller must hold a CStateHome, or the records would be those of the user running
// the tests. A line that is not JSON throws from json::parse and fails the test.
std::vector<json> History()
{
    const SRun run = RunProgram("--history --json");
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<json> records;
    for (const std::string& line : Lines(run.out))
        records.push_back(json::parse(line));
    return records;
}

// Three runs feed one history, and the report is then made from it. The order matters: the run
// with the trace has to be the last attempt, because the report takes its wire trace from that
// one.
TEST(SupportProgram, HistoryAcrossRuns_ThenTheReportHoldsEverySection)
{
    LumoTest::TempDir dir("lumo-support");
    CStateHome state(dir.path.string());
    const std::string trace = (dir.path / "trace.txt").string();

    EXPECT_EQ(RunProgram("--headless --emulate=refuse-erase,speed=fast").code, 1);
    // Stands between the two attempts, so a record written for it by mistake would make three of
    // them below.
    EXPECT_EQ(RunProgram("--check --emulate=normal,speed=fast").code, 10) << "a check is no attempt";
    // The single quotes keep a path with spaces as one argument.
    const SRun done = RunProgram("--headless --emulate=normal,speed=fast,serial=4711 --trace '" + trace + "'");
    ASSERT_EQ(done.code, 0) << done.err;

    const std::vector<json> records = History();
    // The refused run and the done run. The count is asserted because both are indexed below.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["result"], "failed");
    EXPECT_EQ(records[0]["exit_code"], 1);
    EXPECT_EQ(records[0]["code"], "erase-refused") << "the cause as the run's JSON result names it";
    EXPECT_NE(records[0]["error"].get<std::string>(), "");
    // This run was given no --trace, which the record shows as a JSON null, not as an empty text.
    EXPECT_TRUE(records[0]["trace"].is_null());
    const json& last = records[1];
    EXPECT_EQ(last["result"], "done");
    EXPECT_EQ(last["exit_code"], 0);
    EXPECT_EQ(last["front"], "terminal");
    EXPECT_EQ(last["emulated"], true);
    EXPECT_NE(last["serial"].get<std::string>().find("4711"), std::string::npos) << last.dump();
    EXPECT_EQ(last["port"], "1-1");
    EXPECT_TRUE(last["before"].is_object()) << last.dump();
    // After a successful update the instrument's version has to be the image's own. It is compared
    // with the record's image and not with a number, so a new embedded image needs no change here.
    EXPECT_EQ(last["after"]["version"], last["image"]["os"]["version"]);
    EXPECT_EQ(last["image"]["source"], "embedded");
    // Hashed here from the same embedded bytes, which ties the recorded digest to the image the
    // program carries.
    EXPECT_EQ(last["image"]["sha256"], ImageSha256(EmbeddedOsImage()));
    EXPECT_EQ(last["trace"], trace);
    EXPECT_GE(last["duration"].get<double>(), 0.0);

    const SRun table = RunProgram("--history");
    EXPECT_EQ(table.code, 0);
    EXPECT_NE(table.out.find("failed"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("done"), std::string::npos) << table.out;

    const std::string report = (dir.path / "report.txt").string();
    const SRun written = RunProgram("--report '" + report + "' --emulate=normal,speed=fast");
    ASSERT_EQ(written.code, 0) << written.err;
    EXPECT_NE(written.out.find(report), std::string::npos);
    const std::string text = ReadFile(report);
    // The headings alone could stand over empty sections, so the checks after this loop look for
    // something from inside each of them.
    for (const char* section : {"== Doctor ==", "== Versions ==", "== Last runs ==", "== Wire trace of the last run =="})
        EXPECT_NE(text.find(section), std::string::npos) << section << "\n" << text;
    EXPECT_NE(text.find("ok       instrument"), std::string::npos) << text;
    EXPECT_NE(text.find("lumo-update "), std::string::npos);
    EXPECT_NE(text.find("System: "), std::string::npos);
    EXPECT_NE(text.find("failed"), std::string::npos);
    // Names the path given to the done run. The failed run before it kept no trace.
    EXPECT_NE(text.find("The last run's wire trace: " + trace), std::string::npos) << text;
    EXPECT_NE(text.find(" tx 0000"), std::string::npos) << "the trace's frames";
    EXPECT_NE(text.find(" rx 0000"), std::string::npos);

    // Only a new or regular file is replaced: a folder stays as it was.
    const SRun refused = RunProgram("--report '" + dir.path.string() + "' --emulate=normal,speed=fast");
    // The target is the folder that holds the history and the trace, so replacing it would lose
    // both.
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path));
}

// SIGKILL cannot be caught, so the program gets no chance to write an end. What the history shows
// afterwards rests on the start line alone, which therefore has to be in the file before the
// writing begins.
TEST(SupportProgram, KilledMidUpdate_TheNextReadShowsIncomplete)
{
    LumoTest::TempDir dir("lumo-support");
    CStateHome state(dir.path.string());
    {
        // Through libusb: the instrument on a virtual USB bus, with a real
        // instrument's timing.
        CVirtualRun run;
        ASSERT_TRUE(run.Start({"--scenario", "normal"}, run.Update({"--json", "--wait", "30"})));
        // Waits for the first progress event of the writing phase. Killed earlier, the run might
        // not have started its attempt; left to finish, it would have an end.
        ASSERT_TRUE(run.WaitFor([](const json& e) {
            return e.value("event", "") == "progress" && e.value("phase", "") == "writing";
        })) << run.Errors();
        ASSERT_TRUE(run.KillUpdate());
        // 137, the shell's way of reporting a process ended by signal 9.
        EXPECT_EQ(run.Wait(), 128 + 9) << run.Errors();
    }
    const std::vector<json> records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "incomplete");
    // Unknown values are null, so a reader can tell "not recorded" from an exit code of 0.
    EXPECT_TRUE(records[0]["end"].is_null());
    EXPECT_TRUE(records[0]["exit_code"].is_null());
    EXPECT_EQ(records[0]["emulated"], false);
    // Serial, port and the version before are known when the attempt starts, so they survive the
    // kill.
    EXPECT_NE(records[0]["serial"].get<std::string>(), "");
    EXPECT_NE(records[0]["port"].get<std::string>(), "");
    EXPECT_TRUE(records[0]["before"].is_object());
    const SRun table = RunProgram("--history");
    EXPECT_NE(table.out.find("incomplete"), std::string::npos) << table.out;
}

// XDG_STATE_HOME names a regular file here, so no folder can be made below it, not even by root.
// The first run shows that the exit code is unaffected, the second that the cause can still be
// seen.
TEST(SupportProgram, HistoryThatCannotBeWritten_TheUpdateStillSucceeds)
{
    LumoTest::TempDir dir("lumo-support");
    const std::string file = (dir.path / "not-a-folder").string();
    std::ofstream(file) << "x";
    CStateHome state(file);
    const SRun run = RunProgram("--headless --emulate=normal,speed=fast");
    EXPECT_EQ(run.code, 0) << run.err;
    // WXTRACE turns on the named wxWidgets trace mask in the child program. It is unset right
    // after the run, so that later tests' output stays as it was.
    setenv("WXTRACE", "lumo.history", 1);
    const SRun traced = RunProgram("--headless --emulate=normal,speed=fast");
    unsetenv("WXTRACE");
    EXPECT_EQ(traced.code, 0);
    EXPECT_NE(traced.err.find("History not written"), std::string::npos) << traced.err;
}

// Follows the doctor's JSON output event by event up to the final result, over an instrument that
// the program reaches through USB and not through its emulator.
TEST(SupportProgram, Doctor_InstrumentOnAVirtualUsbBus_NothingBlocks)
{
    CVirtualRun run;
    ASSERT_TRUE(run.Start({"--scenario", "normal,speed=fast"}, {LUMO_UPDATE_PROGRAM, "--doctor", "--json"}));
    std::vector<json> checks;
    // The condition also collects: each event it is shown is kept, the result included. That is
    // why checks.back() below is the summary and the findings stand before it.
    ASSERT_TRUE(run.WaitFor([&](const json& e) {
        checks.push_back(e);
        return e.value("event", "") == "result";
    })) << run.Errors();
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    const auto instrument = std::find_if(checks.begin(), checks.end(), [](const json& e) {
        return e.value("check", "") == "instrument";
    });
    // Has to be asserted before the iterator is dereferenced.
    ASSERT_NE(instrument, checks.end());
    EXPECT_EQ((*instrument)["level"], "ok");
    // The speed of a high-speed USB link.
    EXPECT_NE((*instrument)["text"].get<std::string>().find("480 Mbit/s"), std::string::npos);
    EXPECT_EQ(checks.back()["problems"], 0);
}

// Three runs: a held instrument, a ready one as the counterpart, and a ready one with an image
// that does not exist. The last shows that a bad image alone is enough for exit code 1.
TEST(SupportProgram, Doctor_EmulatedInstrumentHeld_ProblemAndExitOne)
{
    const SRun held = RunProgram("--doctor --emulate=busy,claims=1000");
    EXPECT_EQ(held.code, 1) << held.out;
    EXPECT_NE(held.out.find("problem  holder"), std::string::npos) << held.out;
    EXPECT_NE(held.out.find("fix: "), std::string::npos) << held.out;
    const SRun ready = RunProgram("--doctor --emulate=normal");
    EXPECT_EQ(ready.code, 0) << ready.out;
    EXPECT_NE(ready.out.find("Nothing blocks an update"), std::string::npos) << ready.out;
    const SRun badImage = RunProgram("--doctor --emulate=normal --image /nonexistent/image.bin");
    EXPECT_EQ(badImage.code, 1) << badImage.out;
    EXPECT_NE(badImage.out.find("problem  image"), std::string::npos) << badImage.out;
}

} // namespace
