// The update history's file: attempts across runs, a run that never wrote
// its end, a full history, lines that are not history, and a history that
// cannot be written, which must never fail anything.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/history/history_file.h"
#include "app/history/image_digest.h"
#include "app/history/update_history.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the file's raw bytes. A file that cannot be opened gives an empty text, not an error.
std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at line ends. A final newline adds no empty last line, so the count equals the number of
// lines written.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An outcome as a finished run would report it, for handing to End.
SRunOutcome Outcome(const char* result, int code, const char* error = "")
{
    SRunOutcome outcome;
    outcome.result = result;
    outcome.exitCode = code;
    outcome.error = error;
    return outcome;
}

// The facts that stay the same for a whole run, given to the history when it is made. What differs
// by attempt, such as serial, port and versions, goes to Begin and End. The digest is only a text
// of the right length, 64 characters.
CUpdateHistory::SRun FileRun()
{
    CUpdateHistory::SRun run;
    run.front = "terminal";
    run.image.version = SRunVersion{112, 182};
    run.image.source = "file";
    run.image.file = "/images/q7l-112.bin";
    run.image.sha256 = std::string(64, 'a');
    return run;
}

// Reads the history and fails the test if the read itself fails. Lines that could not be used are
// no failure: their number goes to skipped if the caller passes one.
std::vector<SHistoryRecord> ReadAll(const std::string& path, size_t* skipped = nullptr)
{
    std::vector<SHistoryRecord> records;
    std::string error;
    EXPECT_TRUE(CUpdateHistory::Read(path, records, error, skipped)) << error;
    return records;
}

class UpdateHistory : public ::testing::Test {
protected:
    // Declared before path, because path is built from it and members are initialised in order of
    // declaration.
    LumoTest::TempDir dir{"lumo-history"};
    // The two folders above the file do not exist yet. Tests that write through CUpdateHistory
    // leave it to make them; tests that prepare the file by hand must make them first.
    std::string path = (dir.path / "state" / "lumo-update" / "history.jsonl").string();
};

// Each run has its own CUpdateHistory in its own block, like two program starts, so the second has
// to append to what the first left on disk.
TEST_F(UpdateHistory, AttemptsOfTwoRuns_ReadBackInOrderWithEveryField)
{
    {
        CUpdateHistory run(path, FileRun());
        run.Begin({"Q7L0001", "1-2", SRunVersion{111, 170}});
        // The instrument is given again at the end, now with the version it has after the update.
        // This becomes the record's after, while before stays what Begin was given.
        run.End(Outcome("done", 0), {"Q7L0001", "1-2", SRunVersion{112, 182}});
        EXPECT_EQ(run.LastError(), "");
    }
    {
        CUpdateHistory::SRun second = FileRun();
        second.front = "window";
        second.traceFile = "relative-trace.txt";
        second.emulated = true;
        CUpdateHistory run(path, second);
        run.Begin({"Q7L0002", "1-3", SRunVersion{111, 170}});
        // No version after a failure: nullopt has to come back as an absent value, not as version
        // 0.
        run.End(Outcome("failed", 1, "ERROR: erase refused"), {"Q7L0002", "1-3", std::nullopt});
    }
    // The folders were made for this user only.
    EXPECT_EQ(fs::status(dir.path / "state" / "lumo-update").permissions() & fs::perms::all, fs::perms::owner_all);
    // Read and write for the owner and nothing for the others, as the history holds serial numbers
    // and file paths.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<SHistoryRecord> records = ReadAll(path);
    ASSERT_EQ(records.size(), 2u);
    const SHistoryRecord& done = records[0];
    EXPECT_EQ(done.result, "done");
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.front, "terminal");
    EXPECT_EQ(done.serialNumber, "Q7L0001");
    EXPECT_EQ(done.port, "1-2");
    // Both are optional, so they are checked before the lines below look into them.
    ASSERT_TRUE(done.before && done.after);
    EXPECT_EQ(done.before->version, 111);
    EXPECT_EQ(done.after->build, 182);
    EXPECT_EQ(done.image.source, "file");
    EXPECT_EQ(done.image.file, "/images/q7l-112.bin");
    EXPECT_EQ(done.image.sha256, std::string(64, 'a'));
    EXPECT_EQ(done.image.version.version, 112);
    ASSERT_TRUE(done.durationSeconds);
    EXPECT_GE(*done.durationSeconds, 0.0);
    EXPECT_EQ(done.start.size(), 20u) << done.start; // 2026-12-17T16:30:00Z
    EXPECT_EQ(done.start.back(), 'Z');
    EXPECT_FALSE(done.end.empty());
    EXPECT_FALSE(done.emulated);

    const SHistoryRecord& failed = records[1];
    EXPECT_EQ(failed.result, "failed");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.error, "ERROR: erase refused");
    EXPECT_EQ(failed.front, "window");
    EXPECT_TRUE(failed.emulated);
    EXPECT_FALSE(failed.after);
    // The trace is kept as an absolute path: the report may run elsewhere.
    EXPECT_EQ(failed.trace, (fs::current_path() / "relative-trace.txt").string());
    // The id joins an end line to its start line, so two runs within the same second still need
    // different ones.
    EXPECT_NE(failed.id, done.id);
}

// The history is append-only while an attempt runs: Begin writes a start line, End a second one
// with the same id. A start without its end is thus how a broken-off run shows, and the next run
// must neither complete nor remove it.
TEST_F(UpdateHistory, RunThatNeverEnded_ReadsAsIncomplete_AndTheNextRunStillAppends)
{
    {
        CUpdateHistory killed(path, FileRun());
        killed.Begin({"Q7L0001", "1-2", SRunVersion{111, 170}});
        // Gone without End: what a killed process leaves.
    }
    CUpdateHistory next(path, FileRun());
    // The same serial and port as the broken-off run, so the new end can be matched only by its
    // id. Matched by instrument, it would close the wrong attempt.
    next.Begin({"Q7L0001", "1-2", std::nullopt});
    next.End(Outcome("done", 0), {"Q7L0001", "1-2", SRunVersion{112, 182}});

    const std::vector<SHistoryRecord> records = ReadAll(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].result, "incomplete");
    // What only an end line can tell stays absent, while the serial from the start line is kept.
    EXPECT_FALSE(records[0].exitCode);
    EXPECT_FALSE(records[0].durationSeconds);
    EXPECT_EQ(records[0].end, "");
    EXPECT_EQ(records[0].serialNumber, "Q7L0001");
    EXPECT_EQ(records[1].result, "done");

    const std::string table = CUpdateHistory::FormatTable(records);
    EXPECT_NE(table.find("incomplete"), std::string::npos) << table;
    EXPECT_NE(table.find("no end was recorded"), std::string::npos) << table;
    // The JSON form keeps its keys and gives null for the missing values, so a script can read
    // each record in the same way.
    const json line = json::parse(CUpdateHistory::FormatJson(records[0]));
    EXPECT_EQ(line["result"], "incomplete");
    EXPECT_TRUE(line["end"].is_null());
    EXPECT_TRUE(line["exit_code"].is_null());
}

// End without a Begin, as when the instrument cannot even be opened. The attempt must still be
// recorded, so its start and end go into a single "attempt" line in place of a pair.
TEST_F(UpdateHistory, EndedBeforeTheUpdateStarted_OneLineForTheWholeAttempt)
{
    CUpdateHistory run(path, FileRun());
    EXPECT_FALSE(run.IsOpen());
    run.End(Outcome("cannot-open", 4, "ERROR: in use"), {"", "1-4", std::nullopt});
    const std::vector<std::string> lines = LinesOf(ReadText(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["event"], "attempt");
    const std::vector<SHistoryRecord> records = ReadAll(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, "cannot-open");
    EXPECT_EQ(records[0].exitCode, 4);
    EXPECT_EQ(records[0].port, "1-4");
    // With no Begin there was no earlier moment to note, so both times are the one of End.
    EXPECT_EQ(records[0].start, records[0].end);
}

// Fills the history to exactly its limit and adds one attempt, which must push out one and no
// more.
TEST_F(UpdateHistory, FullHistory_OldestAttemptsGo_FileReplacedWhole)
{
    // A full file: the oldest attempt incomplete, the rest complete.
    {
        CUpdateHistory fill(path, FileRun());
        // Only a start line, so the oldest attempt takes one line where the others take two. A cut
        // made by counting lines instead of attempts would go wrong here.
        fill.Begin({"OLDEST", "1-1", std::nullopt});
    }
    {
        // Appends behind the attempt above; opening without app would empty the file.
        std::ofstream out(path, std::ios::app);
        // Starts at 1 because the attempt above is the first: 1 + (kMaxAttempts - 1) gives the
        // full number.
        for (size_t i = 1; i < CUpdateHistory::kMaxAttempts; ++i) {
            const std::string id = "fill-" + std::to_string(i);
            out << json{{"event", "start"}, {"id", id}, {"time", "2026-01-01T00:00:00Z"}, {"serial", id}}.dump()
                << "\n"
                << json{{"event", "end"}, {"id", id}, {"time", "2026-01-01T00:00:01Z"}, {"result", "done"},
                        {"exit_code", 0}}.dump()
                << "\n";
        }
    }
    // Makes sure that the file is full before the new attempt, or the checks below would prove
    // nothing.
    ASSERT_EQ(ReadAll(path).size(), CUpdateHistory::kMaxAttempts);

    CUpdateHistory run(path, FileRun());
    run.Begin({"NEWEST", "1-2", std::nullopt});
    run.End(Outcome("done", 0), {"NEWEST", "1-2", std::nullopt});
    EXPECT_EQ(run.LastError(), "");

    const std::vector<SHistoryRecord> records = ReadAll(path);
    ASSERT_EQ(records.size(), CUpdateHistory::kMaxAttempts);
    EXPECT_EQ(records.front().serialNumber, "fill-1") << "the oldest attempt went";
    EXPECT_EQ(records.back().serialNumber, "NEWEST");
    EXPECT_EQ(records.back().result, "done");
    // Every line left belongs to a kept attempt, and no temporary file stays.
    EXPECT_EQ(LinesOf(ReadText(path)).size(), 2 * CUpdateHistory::kMaxAttempts);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        files += entry.path().filename().string().find(".new-") != std::string::npos;
    EXPECT_EQ(files, 0u);
}

// The file is too large to be read whole and holds no usable attempt, so only the new one may be
// left. This keeps a damaged file from growing on and from blocking new records.
TEST_F(UpdateHistory, OversizedFile_CutToItsLastAttempts)
{
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path);
        const std::string junk(1000, 'j');
        // Each line is 1001 bytes with its newline. The loop runs while written is still at the
        // limit, so the file ends up just above it.
        for (uint64_t written = 0; written <= CUpdateHistory::kMaxReadBytes; written += junk.size() + 1)
            out << junk << "\n";
    }
    CUpdateHistory run(path, FileRun());
    run.Begin({"Q7L0001", "1-2", std::nullopt});
    // End is given an empty instrument, yet the serial below is still the one from Begin: an empty
    // value does not wipe a known one.
    run.End(Outcome("done", 0), {});
    EXPECT_LT(fs::file_size(path), 4096u);
    const std::vector<SHistoryRecord> records = ReadAll(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].serialNumber, "Q7L0001");
}

// Two kinds of damage are told apart. A line that cannot be tied to an attempt is skipped and
// counted; a usable line with a bad field is kept and loses only that field.
TEST_F(UpdateHistory, LinesThatAreNotHistory_AreSkippedAndCounted)
{
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path);
        out << "not json\n"
            << "{\"event\":\"start\"}\n"                         // no id
            << "[1,2,3]\n"                                      // not an object
            << "{\"event\":\"other\",\"id\":\"x\"}\n"           // unknown event
            << std::string(CUpdateHistory::kMaxLineBytes + 1, 'x') << "\n"
            << "{\"event\":\"end\",\"id\":\"a\",\"result\":\"done\",\"code\":0,\"after\":{\"version\":70000,"
               "\"build\":1}}\n"                                 // a version out of range is dropped
            << "{\"event\":\"start\",\"id\":\"b\",\"pid\":\"text\",\"serial\":7}\n"; // wrong types
    }
    size_t skipped = 0;
    const std::vector<SHistoryRecord> records = ReadAll(path, &skipped);
    // The first five lines. The last two have a known event and an id, so they count as history.
    EXPECT_EQ(skipped, 5u);
    ASSERT_EQ(records.size(), 2u);
    // An end whose start is missing still makes a record, so a result is not lost with its first
    // line.
    EXPECT_EQ(records[0].result, "done");
    EXPECT_FALSE(records[0].after);
    EXPECT_EQ(records[1].result, "incomplete");
    // A text for the pid and a number for the serial are treated as absent, leaving the default
    // values.
    EXPECT_EQ(records[1].pid, 0);
    EXPECT_EQ(records[1].serialNumber, "");
}

// The history's name is a symbolic link to another file. Following it would append to, or on
// trimming replace, a file that is not the history, so both writing and reading have to refuse.
TEST_F(UpdateHistory, LinkAtTheHistorysName_IsNotWrittenThrough)
{
    const fs::path target = dir.path / "elsewhere.txt";
    { std::ofstream(target) << "precious\n"; }
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);

    CUpdateHistory run(path, FileRun());
    run.Begin({"Q7L0001", "1-2", std::nullopt});
    run.End(Outcome("done", 0), {});
    EXPECT_NE(run.LastError(), "");
    // Unchanged to the byte: the refusal has to come before anything is written or cut.
    EXPECT_EQ(ReadText(target), "precious\n");
    std::vector<SHistoryRecord> records;
    std::string error;
    EXPECT_FALSE(CUpdateHistory::Read(path, records, error));
    EXPECT_NE(error, "");
}

// Begin and End report nothing to their caller and must not throw, so an update goes on as if the
// history were there. The cause can be asked for afterwards with LastError.
TEST_F(UpdateHistory, CannotBeWritten_ErrorKeptAndNothingThrown)
{
    // A regular file where the history's folder should be.
    { std::ofstream(dir.path / "state") << "a file"; }
    CUpdateHistory run(path, FileRun());
    run.Begin({"Q7L0001", "1-2", std::nullopt});
    run.End(Outcome("done", 0), {});
    // The path in the message tells the user which place to look at.
    EXPECT_NE(run.LastError().find(dir.path.string()), std::string::npos) << run.LastError();

    CUpdateHistory nowhere(std::string(), FileRun()); // no place for a history: records nothing
    nowhere.Begin({});
    nowhere.End(Outcome("done", 0), {});
    // An empty path means that no history is wanted, which is different from one that failed, so
    // no error is kept.
    EXPECT_EQ(nowhere.LastError(), "");
}

// An absolute XDG_STATE_HOME wins; a relative or unset one gives way to .local/state below HOME;
// with neither set the path is empty, which CUpdateHistory takes as "record nothing".
TEST(HistoryPath, FollowsXdgStateHome_ElseHome)
{
    struct SCase {
        const char* state;
        const char* home;
        const char* expected;
    };
    const SCase cases[] = {
        {"/var/state", "/home/u", "/var/state/lumo-update/history.jsonl"},
        {"relative/state", "/home/u", "/home/u/.local/state/lumo-update/history.jsonl"}, // invalid by XDG
        {nullptr, "/home/u", "/home/u/.local/state/lumo-update/history.jsonl"},
        {nullptr, nullptr, ""},
    };
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because the setenv calls in the loop may make the pointers from getenv
    // invalid. After that the pointers are only tested for null, to tell a variable that was unset
    // from one that was empty.
    const std::string savedState = oldState ? oldState : "";
    const std::string savedHome = oldHome ? oldHome : "";
    for (const SCase& c : cases) {
        // A null stands for an unset variable. setenv needs a real text, so that case has to go
        // through unsetenv.
        c.state ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(DefaultHistoryPath(), c.expected) << (c.state ? c.state : "(unset)");
    }
    // Restored for the tests that run later in this process, which may need the real HOME.
    oldState ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

// Compares with fixed digests, since a hash computed here by the same function would agree with
// itself even if it were wrong. They also settle the form: 64 lower-case hex digits.
TEST(ImageDigest, Sha256OfKnownInputs)
{
    const std::string abc = "abc";
    EXPECT_EQ(ImageSha256(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty span has to give the digest of zero bytes, not an empty text or an error.
    EXPECT_EQ(ImageSha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
