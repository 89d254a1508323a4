// The JSON lines writer: one parseable object per line, handed on at once,
// with rate and time left from the acknowledged bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/terminal/json_progress.h"

namespace {

using json = nlohmann::ordered_json;

/// The writer's stream is the write end of a pipe: a line that was not
/// flushed cannot be read.
class JsonProgress : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_read = fds[0];
        // The write end is open in this same process, so a blocking read on an empty pipe would
        // hang the test instead of reporting that no line came.
        ASSERT_EQ(fcntl(m_read, F_SETFL, O_NONBLOCK), 0);
        // The stream now owns the descriptor, and fclose closes both. Being a pipe, it is fully
        // buffered, so an unflushed line stays invisible to the reader.
        m_write = fdopen(fds[1], "w");
        ASSERT_NE(m_write, nullptr);
        m_progress = std::make_unique<CJsonProgress>(m_write, [this] { return m_now; });
    }
    void TearDown() override
    {
        // The writer goes first, while its stream is still open. The read end closes last, because
        // writing to a pipe without a reader raises SIGPIPE.
        m_progress.reset();
        std::fclose(m_write);
        close(m_read);
    }

    /// The lines readable now, parsed.
    std::vector<json> Take()
    {
        char buffer[65536];
        const ssize_t n = read(m_read, buffer, sizeof buffer);
        // An empty pipe gives -1 here, which simply means no new lines.
        if (n > 0)
            m_pending.append(buffer, static_cast<size_t>(n));
        std::vector<json> lines;
        size_t end = 0;
        // A line without its newline stays in m_pending for the next call. Parsing throws on
        // malformed JSON, which fails the test.
        while ((end = m_pending.find('\n')) != std::string::npos) {
            lines.push_back(json::parse(m_pending.substr(0, end)));
            m_pending.erase(0, end + 1);
        }
        return lines;
    }

    void Advance(std::chrono::milliseconds ms) { m_now += ms; }

    // Far from zero on purpose of the check: events must carry the time since the writer was
    // created, so the first one reads 0.0 and not 1000.
    std::chrono::steady_clock::time_point m_now{std::chrono::seconds(1000)};
    int m_read = -1;
    std::FILE* m_write = nullptr;
    std::string m_pending;
    std::unique_ptr<CJsonProgress> m_progress;
};

TEST_F(JsonProgress, EachCall_IsOneLineReadableAtOnce)
{
    m_progress->ShowMessage("Sending update...");
    std::vector<json> lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    // The ordered JSON type keeps the keys as they were written, so comparing the dump pins their
    // order too.
    EXPECT_EQ(lines[0].dump(), R"({"event":"message","time":0.0,"text":"Sending update..."})");

    Advance(std::chrono::milliseconds(1500));
    m_progress->ShowStatus("Your current OS is v1.10.");
    m_progress->EnableUpdate(true);
    lines = Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dump(), R"({"event":"status","time":1.5,"text":"Your current OS is v1.10."})");
    EXPECT_EQ(lines[1].dump(), R"({"event":"ready","time":1.5,"enabled":true})");
}

TEST_F(JsonProgress, TextsThatNeedEscaping_SurviveTheRoundTrip)
{
    // The space after \x1f is needed: a hex escape takes every hex digit that follows and would
    // swallow the "e" of "end".
    const std::vector<std::string> texts = {"quote \" backslash \\ tab \t", "two\nlines", "ctrl \x01\x1f end",
                                            "Grüße"};
    for (const std::string& text : texts)
        m_progress->ShowMessage(wxString::FromUTF8(text));
    const std::vector<json> lines = Take();
    // A raw newline inside "two\nlines" would split the object over two lines, so it must be
    // written escaped.
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(lines[i]["text"], texts[i]);
}

TEST_F(JsonProgress, Progress_CarriesBytesRateAndTimeLeft)
{
    m_progress->ShowPhase(ERunPhase::Erasing);
    m_progress->ShowBytes(0, 1000);
    m_progress->SetPercent(25);
    m_progress->ShowPhase(ERunPhase::Writing);
    m_progress->ShowBytes(0, 1000);
    m_progress->SetPercent(50);
    Advance(std::chrono::seconds(2));
    m_progress->ShowBytes(400, 1000);
    m_progress->SetPercent(70);
    const std::vector<json> lines = Take();
    // Two phase lines and three progress lines; ShowBytes writes none and only supplies the
    // figures for the next SetPercent.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["phase"], "erasing");
    EXPECT_EQ(lines[1].dump(), R"({"event":"progress","time":0.0,"phase":"erasing","percent":25,)"
                               R"("bytes_written":0,"bytes_total":1000,"rate":null,"eta":null})");
    EXPECT_EQ(lines[2]["phase"], "writing");
    // No time has passed and no byte is acknowledged, so there is no rate yet; it is null rather
    // than 0.
    EXPECT_TRUE(lines[3]["rate"].is_null());
    // 400 bytes in 2 s: 200 B/s, 600 bytes left: 3 s.
    EXPECT_EQ(lines[4]["bytes_written"], 400);
    EXPECT_EQ(lines[4]["rate"], 200);
    EXPECT_EQ(lines[4]["eta"], 3.0);
    EXPECT_EQ(lines[4]["percent"], 70);
}

TEST_F(JsonProgress, SamePhaseTwice_IsOneLine)
{
    m_progress->ShowPhase(ERunPhase::Waiting);
    m_progress->ShowPhase(ERunPhase::Waiting);
    m_progress->ShowPhase(ERunPhase::Connecting);
    // Only the direct repetition is dropped; the change to another phase is written.
    EXPECT_EQ(Take().size(), 2u);
}

TEST_F(JsonProgress, Outcome_NamesEveryFieldNullWhenUnknown)
{
    SRunOutcome outcome;
    outcome.exitCode = 3;
    outcome.result = "no-instrument";
    outcome.code = "no-instrument";
    outcome.error = "ERROR: No Lumo Q7L ready within 60 s.";
    // Version 112 also appears as the readable text "v1.12". The fields left unset here are
    // written as null, so a reader finds the same keys in each result.
    outcome.image = SRunVersion{112, 182};
    m_progress->ShowOutcome(outcome);
    const std::vector<json> lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].dump(), R"({"event":"result","time":0.0,"result":"no-instrument","exit_code":3,)"
                               R"("code":"no-instrument","error":"ERROR: No Lumo Q7L ready within 60 s.",)"
                               R"("advice":null,"instrument":null,)"
                               R"("image":{"version":112,"build":182,"text":"v1.12"},"serial":null,"port":null})");
}

} // namespace
