// lumo-update's options for scripts and service benches, run as the program
// itself against emulated instruments (several at once with repeated
// --emulate): --list, --device, --check, --image, --json and every exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "app/resources/embedded_image.h"
#include "emulator/scenario/scenario.h"
#include "program_run.h"
#include "support/temp_dir.h"
#include "support/wire_trace_line.h"

namespace {

using namespace LumoTest::Program;
using nlohmann::json;

// Each test starts the program through RunProgram and judges the exit code, stdout and stderr it
// gets back, plus a trace file where the frames sent matter. Tests with a table of arguments loop
// over it under SCOPED_TRACE, so a failure names its case. JsonLines turns --json output into
// objects, and SentFramesOfProtocol counts the host's frames in a trace. Image tests write their
// files first and pass only paths, because the program runs as a separate process. The suffix
// declared here is glued to the end of an --emulate value, so it has to start with a comma and
// hold no space.
constexpr const char* kFast = ",speed=fast";

/// Every stdout line parsed as JSON; a line that is not one object fails
/// the test.
std::vector<json> JsonLines(const std::string& out)
{
    std::vector<json> objects;
    for (const std::string& line : Lines(out)) {
        // With exceptions turned off, a line that is not JSON becomes a discarded value. That
        // value is not an object, so the next check reports the line instead of ending the test
        // with a throw.
        json object = json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        // Bad lines are left out, so callers can index by key into whatever comes back; the result
        // may still be empty.
        if (object.is_object())
            objects.push_back(std::move(object));
    }
    return objects;
}

/// Writes `bytes` to a temporary file.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Binary mode keeps the bytes exact. An empty vector writes nothing but still creates the
    // file, which the empty-image cases need.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the built-in image into a vector the caller owns, so that a test can flip or cut bytes
// without touching the image itself.
std::vector<uint8_t> Embedded()
{
    const auto image = EmbeddedOsImage();
    return {image.begin(), image.end()};
}

/// Indices of the trace lines that carry a frame of `protocol` sent by the
/// host.
size_t SentFramesOfProtocol(const std::string& trace, uint32_t protocol)
{
    // The result is how many lines matched; 0 also comes back for an empty trace.
    size_t n = 0;
    for (const LumoTest::STraceLine& line : LumoTest::ParseTrace(trace)) {
        // The protocol number is the second group of eight hex digits in a frame: characters 8 to
        // 15 reading "00000007" give 7. The length test comes first so that substr stays in range
        // and the number has all its digits.
        if (line.hex.size() >= 16 && line.direction == "tx" && std::stoul(line.hex.substr(8, 8), nullptr, 16) == protocol)
            ++n;
    }
    return n;
}

// ---- --list -----------------------------------------------------------------

TEST(ProgramList, ThreeInstruments_OneLineEachWithIdentityModePortAndAccess)
{
    // Without serial= the serial number follows the position on the command line: Q7L00142857 for
    // the first instrument, Q7L00142858 for the second. A given serial is padded to eight digits,
    // so 77 becomes Q7L00000077. Ports count up from 1-1 in the same order.
    const SRun run = RunProgram(std::string("--list --emulate=normal") + kFast + " --emulate=busy,claims=1000" + kFast +
                                " --emulate=update-mode,serial=77,version=104,build=9" + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // Stops the test on a wrong count, because the loop below uses the line number as index into a
    // table of three.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    const struct {
        std::vector<std::string> parts;
    } expected[] = {
        {{"Lumo Q7L", "serial Q7L00142857", "OS v1.10 build 100", "mode OS", "firmware Main", "port 1-1", "ready"}},
        {{"serial Q7L00142858", "mode OS", "port 1-2", "held by another program"}},
        {{"serial Q7L00000077", "mode Update", "port 1-3", "ready"}},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each part is looked for separately, so the wording between the parts and their order
        // within a line stay free.
        for (const std::string& part : expected[i].parts)
            EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << " lacks " << part;
    }
}

TEST(ProgramList, BootLoaderStillStarting_AskedAgainAndListedWhole)
{
    // Its first identity request after plug-in goes unanswered.
    const SRun run = RunProgram(std::string("--list --emulate=slow-boot") + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    for (const char* part : {"Lumo Q7L", "serial Q7L00142857", "OS v1.10 build 100", "firmware Main", "ready"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0] << " lacks " << part;
}

// ---- --device and the choice of instrument ----------------------------------

TEST(ProgramDevice, SeveralInstrumentsWithoutDevice_RefusesListsThemAndExitsTwo)
{
    // Both instruments are ready and equally good, so nothing but --device could decide between
    // them.
    const SRun run = RunProgram(std::string("--headless --emulate=normal") + kFast + " --emulate=normal" + kFast);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("--device"), std::string::npos) << run.err;
    // The error has to name both serial numbers, so that the user can copy one of them into
    // --device.
    EXPECT_NE(run.err.find("Q7L00142857"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Q7L00142858"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Rebooting"), std::string::npos) << "nothing may be written: " << run.out;
}

TEST(ProgramDevice, ChosenInstrument_IsTheOneUpdatedThroughBothReboots)
{
    // Instrument 1 updates, instrument 2 refuses the erase: the outcome tells
    // which one the run followed, by serial number or by USB port.
    const std::string instruments =
        std::string(" --emulate=normal,serial=11") + kFast + " --emulate=refuse-erase,serial=22" + kFast;
    // Each instrument is chosen once by serial number and once by port. Both ways must end in the
    // same serial, port and exit code.
    const struct {
        const char* device;
        int code;
        const char* serial;
        const char* port;
    } cases[] = {
        {"Q7L00000011", 0, "Q7L00000011", "1-1"},
        {"1-1", 0, "Q7L00000011", "1-1"},
        {"Q7L00000022", 1, "Q7L00000022", "1-2"},
        {"1-2", 1, "Q7L00000022", "1-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const SRun run = RunProgram(std::string("--json --device ") + c.device + instruments);
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        // Calling back() on an empty vector is undefined, so a run that printed nothing has to
        // stop here.
        ASSERT_FALSE(lines.empty());
        const json& result = lines.back();
        EXPECT_EQ(result["event"], "result");
        // The result names the instrument both ways, whichever way it was chosen: --device 1-2
        // still reports Q7L00000022.
        EXPECT_EQ(result["serial"], c.serial);
        EXPECT_EQ(result["port"], c.port);
        EXPECT_EQ(result["exit_code"], c.code);
    }
}

TEST(ProgramDevice, ChosenBySerial_BootLoaderWithoutASerial_FollowedThroughItsPort)
{
    // In update mode the chosen instrument reports no serial number; another
    // instrument is plugged in beside it.
    const SRun run = RunProgram(std::string("--json --device Q7L00000011 --emulate=no-serial-in-update-mode,serial=11") +
                                kFast + " --emulate=normal,serial=22" + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    const json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    // "done" needs the run to find its instrument again after the reboot without a serial number
    // to match, and without settling on the neighbour with serial 22.
    EXPECT_EQ(result["result"], "done") << result.dump();
    // The result keeps the serial number of the chosen instrument, although it reported none for
    // part of the run.
    EXPECT_EQ(result["serial"], "Q7L00000011");
    EXPECT_EQ(result["port"], "1-1");
}

TEST(ProgramDevice, InstrumentHeldByAnotherProgram_DoesNotDisturbTheRunForAnother)
{
    // Instrument 1 is held (as by another run); the run for instrument 2
    // neither opens it nor fails because of it.
    const SRun run = RunProgram(std::string("--headless --device Q7L00142858 --emulate=busy,claims=1000") + kFast +
                                " --emulate=normal" + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Lines(run.out).back(), "Update completed successfully.");
    // Not even a warning about the held neighbour is accepted on stderr.
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(ProgramDevice, NoSuchInstrument_ExitsTwoAtOnceNamingWhatWasAskedFor)
{
    // Another instrument is connected: the run does not wait for one that
    // is not there, it says what it was asked for and what it found.
    const SRun run = RunProgram(std::string("--headless --device Q7L99999999 --wait 1 --emulate=normal") + kFast);
    // Exit code 2, not the 3 that the help text gives for no instrument: one is connected, it just
    // is not the one asked for.
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("No connected instrument has serial number Q7L99999999. Connected:"), std::string::npos)
        << run.err;
}

TEST(ProgramDevice, OnlyInstrumentHeldByAnotherProgram_ExitsFour)
{
    const SRun run = RunProgram(std::string("--headless --emulate=busy,claims=1000") + kFast);
    // Here the held instrument is the only candidate, so being held decides the exit code. In the
    // test before last it was a neighbour and had no effect.
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_NE(run.err.find("in use by another application"), std::string::npos) << run.err;
}

// ---- --check ----------------------------------------------------------------

TEST(ProgramCheck, ComparesVersionsWritesNothingAndExitsZeroOrTen)
{
    // The image is version 112, build 182. Version 110 is older, so the code is 10. With equal
    // versions the build decides: 181 gives 10, and 182 gives 0.
    const struct {
        const char* scenario;
        int code;
        const char* instrument;
        const char* verdict;
    } cases[] = {
        {"normal", 10, "Lumo Q7L OS: v1.10 (version 110, build 100)", "An update is available."},
        {"normal,version=112,build=182", 0, "Lumo Q7L OS: v1.12 (version 112, build 182)", "The OS is up to date."},
        {"normal,version=112,build=181", 10, "Lumo Q7L OS: v1.12 (version 112, build 181)", "An update is available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A new trace file for each case keeps the frame counts below from mixing between runs.
        CTempPath trace;
        const SRun run =
            RunProgram(std::string("--check --emulate=") + c.scenario + kFast + " --trace '" + trace.Path() + "'");
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        // The report is read from the end, so other lines may come before it. With fewer than
        // three lines, the unsigned size() - 3 would wrap round to a huge index.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], c.instrument);
        EXPECT_EQ(lines[lines.size() - 2], "Image OS: v1.12 (version 112, build 182)");
        EXPECT_EQ(lines.back(), c.verdict);
        // Only the Ctrl version questions went out: no IT frame, no reboot.
        const std::string wire = ReadFile(trace.Path());
        // Zero would also be the count for a trace that was never written; the exact count on the
        // next line proves that frames were recorded.
        EXPECT_EQ(SentFramesOfProtocol(wire, 2), 0u);
        // Exactly two: one more protocol 7 frame fails the test, even if it changes nothing on the
        // instrument.
        EXPECT_EQ(SentFramesOfProtocol(wire, 7), 2u) << wire;
    }
}

// ---- --image ----------------------------------------------------------------

TEST(ProgramImage, FileIsCheckedWholeAndItsVersionIsTheOneInstalled)
{
    // An image of another version, made by the image tool.
    CTempPath file;
    const std::string build = std::string("'") + LUMO_IMAGE_TOOL + "' build --version 114 --build 7 -o '" +
                              file.Path() + "' >/dev/null";
    // system() gives 0 only when the shell ran and the tool succeeded. Without the file, none of
    // the runs below would mean anything.
    ASSERT_EQ(std::system(build.c_str()), 0);

    // --version names the OS the run would install: the file's.
    const SRun version = RunProgram("--version --image '" + file.Path() + "'");
    EXPECT_EQ(version.code, 0) << version.err;
    const std::vector<std::string> versionLines = Lines(version.out);
    ASSERT_EQ(versionLines.size(), 3u) << version.out;
    EXPECT_TRUE(versionLines[0].starts_with("lumo-update ")) << version.out;
    EXPECT_EQ(versionLines[2], "OS image: v1.14 (version 114, build 7), file " + file.Path());

    const SRun check = RunProgram(std::string("--check --emulate=normal") + kFast + " --image '" + file.Path() + "'");
    // The emulated instrument has version 110 and the file 114, so an update is due.
    EXPECT_EQ(check.code, 10) << check.err;
    EXPECT_NE(check.out.find("Image OS: v1.14 (version 114, build 7)"), std::string::npos) << check.out;

    const SRun update =
        RunProgram(std::string("--json --emulate=normal") + kFast + " --image '" + file.Path() + "'");
    EXPECT_EQ(update.code, 0) << update.err;
    const std::vector<json> lines = JsonLines(update.out);
    ASSERT_FALSE(lines.empty());
    // The instrument started at 110 and the built-in image is 112, so 114 can only have come from
    // the file.
    EXPECT_EQ(lines.back()["instrument"]["version"], 114);
    EXPECT_EQ(lines.back()["instrument"]["build"], 7);
    EXPECT_EQ(lines.back()["image"]["version"], 114);
}

TEST(ProgramImage, UnreadableOrDamagedFile_ExitsTwoWithItsErrorBeforeAnythingIsSent)
{
    CTempPath damaged, empty, trace;
    std::vector<uint8_t> bytes = Embedded();
    // The offset is 32 + 724 + 2304 = 3060. XOR with 0xFF changes the byte whatever its value was.
    // If the image layout moves, the offset has to stay inside that BIN file, or another error
    // would be reported.
    bytes[0x20 + 724 + 0x900] ^= 0xFF; // inside BIN file 0: its checksum no longer matches
    WriteBytes(damaged.Path(), bytes);
    WriteBytes(empty.Path(), {});
    // The first two files can be read but fail the check, so the error is the path and the check's
    // status text. The last two cannot be read as files, so the error gives the reason for that.
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {damaged.Path(), damaged.Path() + ": ERROR: OS BinFile seems broken. Checksum does not match."},
        {empty.Path(), empty.Path() + ": ERROR: Resource CAB-file does not validate."},
        {"/nonexistent-dir/os.bin", "cannot read the OS image /nonexistent-dir/os.bin: No such file or directory"},
        {"/tmp", "cannot read the OS image /tmp: not a regular file (it is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // --version does not vouch for a file that fails its check.
        const SRun version = RunProgram("--version --image '" + c.file + "'");
        EXPECT_EQ(version.code, 2);
        // The whole of stderr is compared, so a second message or a different ending fails as
        // well.
        EXPECT_EQ(version.err, "lumo-update: " + c.error + "\n");
        EXPECT_TRUE(version.out.empty()) << version.out;

        // The cases share one trace path, which works because no run may get far enough to write a
        // frame into it.
        const SRun run = RunProgram(std::string("--headless --emulate=normal") + kFast + " --image '" + c.file +
                                    "' --trace '" + trace.Path() + "'");
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err, "lumo-update: " + c.error + "\n");
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(ReadFile(trace.Path()).empty()) << "a frame was sent";
    }
}

// lumo-image verify and lumo-update --image judge every file alike: the
// same files are taken, and a file neither can read gets the same reason
// from both. A FIFO nobody writes and a huge sparse file are refused at once.
TEST(ProgramImage, VerdictOfEveryKindOfFile_IsTheSameAsLumoImageVerify)
{
    const LumoTest::TempDir folder{"lumo-verdict"};
    // With an empty path, the names built below would point into the root directory.
    ASSERT_FALSE(folder.path.empty());
    const std::string dir = folder.path.string();
    const std::vector<uint8_t> valid = Embedded();
    WriteBytes(dir + "/valid.bin", valid);
    // The first half of a valid image: long enough to be read, but with its end missing.
    WriteBytes(dir + "/truncated.bin", std::vector<uint8_t>(valid.begin(), valid.begin() + valid.size() / 2));
    WriteBytes(dir + "/empty.bin", {});
    // Sparse: it takes no room, but reading it would take 3 GiB.
    WriteBytes(dir + "/huge.bin", valid);
    // truncate() extends the file to 3 GiB without writing data. The LL suffix is needed because 3
    // << 30 does not fit a 32-bit int.
    ASSERT_EQ(::truncate((dir + "/huge.bin").c_str(), 3LL << 30), 0);
    // One byte over the limit: the limit is the one both count.
    WriteBytes(dir + "/over.bin", valid);
    // The size is 64 * 1048576 + 1 = 67108865 bytes.
    ASSERT_EQ(::truncate((dir + "/over.bin").c_str(), (64LL << 20) + 1), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo.bin").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir + "/folder.bin").c_str(), 0700), 0);

    // The two programs use different exit codes. For Valid both give 0, for Invalid the tool gives
    // 1 and the program 2, and for Unreadable both give 2.
    enum class EVerdict { Valid, Invalid, Unreadable };
    const struct {
        const char* name;
        EVerdict verdict;
        const char* reason; // Unreadable: the reason both give
    } cases[] = {
        {"valid.bin", EVerdict::Valid, ""},
        {"truncated.bin", EVerdict::Invalid, ""},
        {"empty.bin", EVerdict::Invalid, ""},
        {"huge.bin", EVerdict::Unreadable, "larger than 64 MiB"},
        {"over.bin", EVerdict::Unreadable, "larger than 64 MiB"},
        {"fifo.bin", EVerdict::Unreadable, "not a regular file (it is a FIFO)"},
        {"folder.bin", EVerdict::Unreadable, "not a regular file (it is a directory)"},
        {"missing.bin", EVerdict::Unreadable, "No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string file = dir + "/" + c.name;
        SCOPED_TRACE(file);
        CTempPath out, err;
        // Opening a FIFO for reading can block until a writer appears. After 20 seconds timeout
        // ends the tool and exits with 124, so a hang shows up as a wrong code instead of stopping
        // the test run.
        const int status = std::system((std::string("timeout 20 '") + LUMO_IMAGE_TOOL + "' verify '" + file +
                                        "' >" + out.Path() + " 2>" + err.Path())
                                           .c_str());
        // system() returns a wait status, not an exit code, and WEXITSTATUS holds a meaning only
        // after a normal exit. The -1 matches no expected code, so any other ending fails.
        const int verifyCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string verifyOut = ReadFile(out.Path());
        const std::string verifyErr = ReadFile(err.Path());
        const SRun version = RunProgram("--version --image '" + file + "'");
        switch (c.verdict) {
        case EVerdict::Valid:
            EXPECT_EQ(verifyCode, 0) << verifyErr;
            EXPECT_EQ(version.code, 0) << version.err;
            break;
        case EVerdict::Invalid:
            EXPECT_EQ(verifyCode, 1) << verifyErr;
            EXPECT_EQ(version.code, 2);
            // The check's status text, from both.
            ASSERT_FALSE(Lines(verifyOut).empty());
            // The tool prints its status text as the first line on stdout. The program has to put
            // the same text after the file's path on stderr.
            EXPECT_EQ(version.err, "lumo-update: " + file + ": " + Lines(verifyOut)[0] + "\n");
            break;
        case EVerdict::Unreadable: {
            // One string serves both programs, so their messages may differ in nothing but the
            // program name in front. For missing.bin it ends in "missing.bin: No such file or
            // directory".
            const std::string error = "cannot read the OS image " + file + ": " + c.reason + "\n";
            EXPECT_EQ(verifyCode, 2);
            EXPECT_EQ(verifyErr, "lumo-image: " + error);
            EXPECT_EQ(version.code, 2);
            EXPECT_EQ(version.err, "lumo-update: " + error);
            break;
        }
        }
    }
}

// ---- --trace ----------------------------------------------------------------

TEST(ProgramTrace, FifoThatNothingReads_IsRefusedWithoutWaiting)
{
    CTempPath fifo;
    // mkfifo() fails when the path already exists, so whatever is there has to go first.
    std::remove(fifo.Path().c_str());
    ASSERT_EQ(::mkfifo(fifo.Path().c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader, and here none ever comes. The
    // program has to notice this and stop by itself.
    const SRun run = RunProgram(std::string("--headless --emulate=normal") + kFast + " --trace '" + fifo.Path() + "'");
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.code, -1) << "killed by the hang guard";
    // Both streams are searched, so the test does not fix which of them carries the message.
    EXPECT_NE((run.out + run.err).find("no program reads the FIFO"), std::string::npos) << run.out << run.err;
}

// ---- --json -----------------------------------------------------------------

TEST(ProgramJson, Update_EveryLineAnObjectInOrderEndingInTheResult)
{
    const SRun run = RunProgram(std::string("--json --emulate=normal") + kFast);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    // Eight phases, a version and a result already make ten objects.
    ASSERT_GE(lines.size(), 10u);

    // Compared as a whole list further down, so a phase that is missing, repeated or out of place
    // fails the test.
    const std::vector<std::string> order = {"waiting", "connecting", "ready", "reboot-to-update",
                                            "erasing", "writing",    "reboot-to-os", "finished"};
    std::vector<std::string> phases;
    std::vector<std::string> messages;
    double lastTime = 0;
    // Starts below zero so that a first report of 0 percent passes. If no writing progress arrives
    // it stays -1, and the final check for 100 fails.
    int lastPercent = -1;
    uint64_t lastBytes = 0;
    bool sawVersion = false;
    for (const json& line : lines) {
        ASSERT_TRUE(line.contains("event") && line["event"].is_string()) << line;
        ASSERT_TRUE(line.contains("time") && line["time"].is_number()) << line;
        // Equal times are allowed, because two events can fall within the clock's resolution.
        EXPECT_GE(line["time"].get<double>(), lastTime);
        lastTime = line["time"].get<double>();
        const std::string event = line["event"];
        if (event == "phase") {
            phases.push_back(line["phase"]);
        } else if (event == "message") {
            messages.push_back(line["text"]);
        } else if (event == "version") {
            EXPECT_EQ(line["text"], "v1.12");
            sawVersion = true;
        } else if (event == "progress") {
            // The total is the same while erasing and while writing, so a reader can size a
            // progress bar from the first report.
            EXPECT_EQ(line["bytes_total"], 659848);
            const int percent = line["percent"];
            const uint64_t bytes = line["bytes_written"];
            // Percent and bytes have to rise steadily only within the writing phase; erasing
            // reports are kept out of the comparison.
            if (line["phase"] == "writing") {
                EXPECT_GE(percent, lastPercent);
                EXPECT_GE(bytes, lastBytes);
                lastPercent = percent;
                lastBytes = bytes;
                // Before the first byte there is nothing to work out a speed or a remaining time
                // from, so both are required only once bytes have been written.
                if (bytes > 0) {
                    EXPECT_TRUE(line["rate"].is_number() && line["eta"].is_number()) << line;
                }
            } else {
                // Progress belongs to two phases only, and during erasing no byte may count as
                // written.
                EXPECT_EQ(line["phase"], "erasing");
                EXPECT_EQ(bytes, 0u);
            }
        } else {
            // An event name not handled in this chain fails the test, so a new kind of event has
            // to be added here too.
            EXPECT_TRUE(event == "status" || event == "ready" || event == "result") << event;
        }
    }
    EXPECT_TRUE(sawVersion);
    EXPECT_EQ(phases, order);
    EXPECT_EQ(lastPercent, 100);
    // The last writing report has to reach the full total; stopping one block short would fail.
    EXPECT_EQ(lastBytes, 659848u);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Update completed successfully."), messages.end());

    const json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["result"], "done");
    EXPECT_EQ(result["exit_code"], 0);
    // On success the error key is still there, with the value null, so scripts can read it without
    // first testing for it.
    EXPECT_TRUE(result["error"].is_null());
    // The pairs build a JSON object, and the comparison covers all of it: an extra or missing key
    // fails as well.
    EXPECT_EQ(result["instrument"], (json{{"version", 112}, {"build", 182}, {"text", "v1.12"}}));
    // After a successful update the instrument has to report exactly what the image holds.
    EXPECT_EQ(result["image"], result["instrument"]);
    EXPECT_EQ(result["serial"], "Q7L00142857");
    EXPECT_EQ(result["port"], "1-1");
}

TEST(ProgramJson, FailedUpdate_ResultCarriesTheErrorAndTheExitCode)
{
    const SRun run = RunProgram(std::string("--json --emulate=refuse-end") + kFast);
    EXPECT_EQ(run.code, 1);
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    const json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["result"], "failed");
    EXPECT_EQ(result["exit_code"], 1);
    EXPECT_EQ(result["error"], "ERROR: Instrument rejected the checksum of the update.");
    // Still on the OS it had: the failed image never booted.
    EXPECT_EQ(result["instrument"]["version"], 110);
    // A failure may not add a second result object on its way out, since scripts take the last
    // line as the outcome.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "result"; }), 1);
}

TEST(ProgramJson, RefusedChoice_StillEndsInOneResultObject)
{
    const SRun run = RunProgram(std::string("--json --emulate=normal") + kFast + " --emulate=normal" + kFast);
    EXPECT_EQ(run.code, 2);
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["exit_code"], 2);
    // With --json the refusal has to be inside the object too, so a script need not read stderr.
    // If the error were null, get() would throw and fail the test.
    EXPECT_NE(lines.back()["error"].get<std::string>().find("--device"), std::string::npos);
}

// ---- exit codes and usage -----------------------------------------------------

TEST(ProgramUsage, HelpDocumentsEveryExitCodeAndTheMultiInstrumentSyntax)
{
    const SRun run = RunProgram("--help");
    EXPECT_EQ(run.code, 0);
    // The spaces inside the exit code entries are part of the match, so the column layout of that
    // table is fixed as well.
    for (const char* part : {"--list", "--device SERIAL|PORT", "--check", "--image FILE", "--json", "--wait SECONDS",
                             "--emulate=normal,serial=1", "Exit codes:", "   0  done", "   1  the update failed",
                             "   2  bad command line", "   3  no instrument", "   4  the instrument cannot be opened",
                             "  10  (--check)"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
}

TEST(ProgramUsage, HelpFitsEightyColumnsAndDescribesEveryScenario)
{
    const SRun run = RunProgram("--help");
    EXPECT_EQ(run.code, 0);
    const std::vector<std::string> lines = Lines(run.out);
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 80u) << line;
    // Each scenario on a line of its own: its name, then a few words.
    for (const std::string_view name : Lumo::Emulator::ScenarioNames()) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            // The two spaces after the name keep a short name from matching a longer one that
            // begins with it.
            return line.starts_with("  " + std::string(name) + "  ");
        });
        // The iterator is dereferenced below, so a scenario without a line has to end the test
        // here.
        ASSERT_NE(found, lines.end()) << name;
        // Skips as many characters as the indent and the name take, 6 for "busy", which leaves the
        // padding and the description. The match above guarantees that the line is long enough.
        const std::string words = found->substr(name.size() + 2);
        EXPECT_NE(words.find_first_not_of(' '), std::string::npos) << name << ": no description";
    }
}

TEST(ProgramUsage, OptionsThatDoNotGoTogether_ExitTwo)
{
    // The list covers two modes at once, options whose value is missing, a wait of zero, and two
    // instruments with one serial number, which --device could not tell apart.
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {"--list --check", "--list takes no"},
        {"--device", "--device needs"},
        {"--image", "--image needs"},
        {"--wait 0", "--wait needs"},
        {"--emulate=normal,serial=5 --emulate=busy,serial=5", "two emulated instruments with serial number 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const SRun run = RunProgram(c.args);
        EXPECT_EQ(run.code, 2);
        // Only a part of the message is compared, enough to show that the right rule refused the
        // command line and that the wording after it can change.
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

} // namespace
