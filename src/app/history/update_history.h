#pragma once
// The history of update attempts: one record per attempt of this user (the
// window's and the terminal's), kept in a local file of JSON lines
// (history_file.h says where and how it is written).
//
// An attempt is written in two lines: a "start" line once the instrument has
// accepted the update, and an "end" line with the same id when the outcome is
// decided; a run that ends before the update starts (no instrument, no
// access) writes one "attempt" line. Reading pairs the lines again: a start
// without its end is a run that was killed or lost its computer, and reads as
// result "incomplete". The file keeps the newest kMaxAttempts attempts: when
// an attempt ends and there are more, the oldest go (the file is replaced
// atomically, under a lock).
//
// Writing the history never fails an update: every error is written to the
// "lumo.history" trace (WXTRACE=lumo.history) and kept in LastError().
//
// Threads: GUI thread (Begin, End); reading from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/terminal/run_report.h"

/// The OS image an attempt installs.
struct SHistoryImage {
    SRunVersion version;
    /// "embedded" or "file".
    std::string source = "embedded";
    /// The file's path (source "file").
    std::string file;
    /// SHA-256 of the image's bytes, lowercase hex.
    std::string sha256;
};

/// One attempt as read back.
struct SHistoryRecord {
    std::string id;
    /// UTC, "2026-12-17T16:30:00Z"; end empty for an incomplete attempt.
    std::string start;
    std::string end;
    /// "window" or "terminal".
    std::string front;
    int64_t pid = 0;
    bool emulated = false;
    std::string serialNumber;
    std::string port;
    std::optional<SRunVersion> before;
    std::optional<SRunVersion> after;
    SHistoryImage image;
    /// "done", "failed", ... as the run reported it, or "incomplete".
    std::string result = "incomplete";
    /// The run's exit code (exit_codes.h); absent for an incomplete attempt.
    std::optional<int> exitCode;
    /// Why it did not end as hoped: the cause's short name as the run's JSON
    /// result gives it (docs/json.md); empty when it did, or when unknown.
    std::string code;
    std::string error;
    /// Seconds from start to end; absent for an incomplete attempt.
    std::optional<double> durationSeconds;
    /// The wire trace the run wrote (--trace), absolute; empty without one.
    std::string trace;
};

class CUpdateHistory {
public:
    /// Attempts the file keeps.
    static constexpr size_t kMaxAttempts = 200;
    /// The most of the file that is read (its end).
    static constexpr uint64_t kMaxReadBytes = 4u * 1024 * 1024;
    /// Longer lines are not history lines and are skipped.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    /// What every attempt of this program run shares.
    struct SRun {
        /// "window" or "terminal".
        std::string front = "terminal";
        SHistoryImage image;
        /// The wire trace file (--trace) as given; empty without one.
        std::string traceFile;
        bool emulated = false;
    };

    /// The instrument an attempt is for, as the run knows it.
    struct SInstrument {
        std::string serialNumber;
        std::string port;
        std::optional<SRunVersion> osVersion;
    };

    /// The image's version, source and SHA-256; `file` is the --image file
    /// (empty: the embedded image). Any thread.
    static SHistoryImage DescribeImage(std::span<const uint8_t> image, const std::string& file);

    /// Records into the file at `path` (empty: records nothing).
    CUpdateHistory(std::string path, SRun run);
    /// An attempt still open is left as it is: it reads as incomplete.
    ~CUpdateHistory() = default;
    CUpdateHistory(const CUpdateHistory&) = delete;
    CUpdateHistory& operator=(const CUpdateHistory&) = delete;

    /// The instrument accepted the update: writes the start line. `before`
    /// holds its OS version before the update. An attempt still open is
    /// ended first as failed ("a new attempt began").
    void Begin(const SInstrument& before);
    /// The attempt's outcome: writes its end line, or (without Begin) one
    /// line for the whole attempt; then trims the file. `after` holds what
    /// the instrument reports at the end (its new OS after an update).
    void End(const SRunOutcome& outcome, const SInstrument& after);
    /// An attempt has begun and not ended.
    bool IsOpen() const { return !m_id.empty(); }

    const std::string& Path() const { return m_path; }
    /// The last write error; empty when every write worked.
    const std::string& LastError() const { return m_error; }

    /// Reads the attempts in the file at `path`, oldest first (by the order
    /// of their first line). Lines that are not history lines are skipped
    /// and counted in `skipped` (when given). Returns false with `error`
    /// when the file exists but cannot be read.
    static bool Read(const std::string& path, std::vector<SHistoryRecord>& records, std::string& error,
                     size_t* skipped = nullptr);

    /// The history as a table for the terminal, oldest first; `last` > 0
    /// keeps only the last so many. Ends in a newline.
    static std::string FormatTable(const std::vector<SHistoryRecord>& records, size_t last = 0);
    /// One record as one JSON object (no newline).
    static std::string FormatJson(const SHistoryRecord& record);

    /// The current time as the history writes it (UTC, whole seconds).
    static std::string NowText();

private:
    /// Opens an attempt: its id and start time; returns its start line.
    nlohmann::json StartLine(const SInstrument& before);
    void Write(const std::string& line);
    void Trim();

    std::string m_path;
    SRun m_run;
    std::string m_id;    ///< the open attempt's id, or empty
    std::string m_start; ///< its start time text
    int64_t m_startMs = 0;
    std::string m_error;
};
