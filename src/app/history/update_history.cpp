/*
 * Records update attempts as JSON lines and reads them back as records for listing. Begin writes a
 * start line and End an end line with the same id, or a single "attempt" line when no start was
 * written; End then trims the file to its newest attempts. Read joins the lines of one id through
 * Apply, and FormatJson and FormatTable print the result. Begin and End share m_id and the start
 * time, so the two calls belong in that order. A failed write or trim is kept in m_error and
 * traced, and does not stop the caller.
 */
#include "app/history/update_history.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/history/history_file.h"
#include "app/history/image_digest.h"
#include "engine/image_check.h"

namespace {

using nlohmann::json;

constexpr const char* kTrace = "lumo.history";

// From the steady clock, so a change of the system time cannot distort a duration; the value means
// something only as a difference within this process.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

json VersionJson(const SRunVersion& version)
{
    return json{{"version", version.version}, {"build", version.build}};
}

// Gives nothing unless both numbers are present, unsigned and at most 0xFFFF. The range is checked
// on the wide value because the conversion to 16 bits would cut silently: 65536 would read as 0.
std::optional<SRunVersion> VersionFrom(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        return std::nullopt;
    const json& v = *it;
    if (!v.contains("version") || !v.contains("build") || !v["version"].is_number_unsigned() ||
        !v["build"].is_number_unsigned() || v["version"].get<uint64_t>() > 0xFFFF || v["build"].get<uint64_t>() > 0xFFFF)
        return std::nullopt;
    return SRunVersion{v["version"].get<uint16_t>(), v["build"].get<uint16_t>()};
}

// A missing key and a value of another type both read as empty, so a damaged line does not throw
// here.
std::string Text(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unknown values are left out of the line; Text and VersionFrom read an absent key back as
// unknown.
void AddInstrument(json& line, const CUpdateHistory::SInstrument& instrument, const char* versionKey)
{
    if (!instrument.serialNumber.empty())
        line["serial"] = instrument.serialNumber;
    if (!instrument.port.empty())
        line["port"] = instrument.port;
    if (instrument.osVersion)
        line[versionKey] = VersionJson(*instrument.osVersion);
}

/// Applies one history line to its record (start fields, end fields or both).
void Apply(const json& line, SHistoryRecord& record)
{
    const std::string event = Text(line, "event");
    // An "attempt" line is start and end in one, so both blocks below run for it.
    const bool starts = event == "start" || event == "attempt";
    const bool ends = event == "end" || event == "attempt";
    if (starts) {
        record.start = Text(line, "time");
        record.front = Text(line, "front");
        if (line.contains("pid") && line["pid"].is_number_integer())
            record.pid = line["pid"].get<int64_t>();
        record.emulated = line.value("emulated", false);
        record.trace = Text(line, "trace");
        if (const auto it = line.find("image"); it != line.end() && it->is_object()) {
            if (const auto version = VersionFrom(*it, "os"))
                record.image.version = *version;
            record.image.source = Text(*it, "source");
            record.image.file = Text(*it, "file");
            record.image.sha256 = Text(*it, "sha256");
        }
        record.before = VersionFrom(line, "before");
    }
    // Either line may know the instrument (an attempt ending before the
    // update started knows it from its end only).
    if (const std::string serial = Text(line, "serial"); !serial.empty())
        record.serialNumber = serial;
    if (const std::string port = Text(line, "port"); !port.empty())
        record.port = port;
    if (ends) {
        record.end = Text(line, "time");
        record.result = Text(line, "result");
        // The end was recorded even if its result is missing, and the record should show that.
        if (record.result.empty())
            record.result = "unknown";
        if (line.contains("exit_code") && line["exit_code"].is_number_integer())
            record.exitCode = line["exit_code"].get<int>();
        record.code = Text(line, "code");
        record.error = Text(line, "error");
        record.after = VersionFrom(line, "after");
        if (line.contains("duration") && line["duration"].is_number())
            record.durationSeconds = line["duration"].get<double>();
    }
}

std::string VersionCell(const std::optional<SRunVersion>& version)
{
    if (!version)
        return "-";
    char text[32];
    // Version 105 with build 7 prints as "v1.05 b7".
    std::snprintf(text, sizeof text, "v%u.%02u b%u", version->version / 100u, version->version % 100u,
                  static_cast<unsigned>(version->build));
    return text;
}

} // namespace

CUpdateHistory::CUpdateHistory(std::string path, SRun run) : m_path(std::move(path)), m_run(std::move(run))
{
    // The trace is named as the run wrote it, wherever the history is read.
    if (!m_run.traceFile.empty()) {
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(m_run.traceFile, ignored);
        // The error_code overload does not throw; if it fails, the name stays as given.
        if (!absolute.empty())
            m_run.traceFile = absolute.string();
    }
}

SHistoryImage CUpdateHistory::DescribeImage(std::span<const uint8_t> image, const std::string& file)
{
    SHistoryImage out;
    SImageVersion version;
    // Only an image that passes the check supplies a version. The source and the digest are
    // recorded either way, so a faulty file can still be identified.
    if (ExamineImage(image.data(), image.size(), &version) == ImageFault::None)
        out.version = SRunVersion{version.version, version.build};
    out.source = file.empty() ? "embedded" : "file";
    if (!file.empty()) {
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(file, ignored);
        out.file = absolute.empty() ? file : absolute.string();
    }
    out.sha256 = ImageSha256(image);
    return out;
}

// In UTC, so runs from different time zones compare directly: 14:05 at two hours ahead is written
// as 12:05 with a Z.
std::string CUpdateHistory::NowText()
{
    return wxDateTime::Now().Format("%Y-%m-%dT%H:%M:%SZ", wxDateTime::UTC).ToStdString();
}

void CUpdateHistory::Begin(const SInstrument& before)
{
    // An attempt still open is closed as failed first. This must come before StartLine, which
    // overwrites the id and the start time that the end line needs.
    if (IsOpen()) {
        SRunOutcome superseded;
        superseded.exitCode = 1;
        superseded.result = "failed";
        superseded.error = "a new attempt began";
        End(superseded, before);
    }
    // An indent of -1 keeps the object on one line, as the format requires, and line breaks inside
    // strings are escaped. The replace handler puts a substitute character for invalid UTF-8,
    // where the default would throw.
    Write(StartLine(before).dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// Builds the line without writing it, but also sets m_id, m_start and m_startMs, which End relies
// on. End calls it too, for an attempt that never began.
nlohmann::json CUpdateHistory::StartLine(const SInstrument& before)
{
    m_start = NowText();
    m_startMs = NowMs();
    const long pid = static_cast<long>(wxGetProcessId());
    // Unique across runs (the process id, the start in milliseconds) and
    // within one (a counter of the process).
    static std::atomic<unsigned> attempts{0};
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // At 5000 ms, the first attempt of process 4242 gets "5000-4242-1". The counter separates two
    // attempts within one millisecond.
    m_id = std::to_string(ms) + "-" + std::to_string(pid) + "-" + std::to_string(++attempts);

    json line{{"event", "start"}, {"id", m_id}, {"time", m_start}, {"front", m_run.front}, {"pid", pid}};
    // Written only when true; Apply reads an absent key as false.
    if (m_run.emulated)
        line["emulated"] = true;
    AddInstrument(line, before, "before");
    json image{{"os", VersionJson(m_run.image.version)}, {"source", m_run.image.source}};
    if (!m_run.image.file.empty())
        image["file"] = m_run.image.file;
    if (!m_run.image.sha256.empty())
        image["sha256"] = m_run.image.sha256;
    line["image"] = image;
    if (!m_run.traceFile.empty())
        line["trace"] = m_run.traceFile;
    return line;
}

void CUpdateHistory::End(const SRunOutcome& outcome, const SInstrument& after)
{
    json line;
    if (IsOpen()) {
        line = json{{"event", "end"}, {"id", m_id}, {"time", NowText()}};
        // Milliseconds to seconds with the fraction kept: 12345 becomes 12.345.
        line["duration"] = static_cast<double>(NowMs() - m_startMs) / 1000.0;
    } else {
        // Ended before the update started: the whole attempt in one line.
        line = StartLine(SInstrument{});
        // Replaces the "start" set by StartLine, so that Apply takes the end fields from this line
        // too. The instrument was left empty there and is filled in from `after` below.
        line["event"] = "attempt";
        line["duration"] = 0.0;
    }
    // Closes the attempt once its id is in the line; the else branch has set an id as well, so
    // this applies to both.
    m_id.clear();
    line["result"] = outcome.result;
    line["exit_code"] = outcome.exitCode;
    if (!outcome.code.empty())
        line["code"] = outcome.code;
    if (!outcome.error.empty())
        line["error"] = outcome.error;
    if (!after.serialNumber.empty())
        line["serial"] = after.serialNumber;
    if (!after.port.empty())
        line["port"] = after.port;
    if (after.osVersion)
        line["after"] = VersionJson(*after.osVersion);
    Write(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    // Runs after Write has released its lock. A second CHistoryLock opens the lock file anew and
    // would wait for the first even within this process, so Trim must not be called with the lock
    // held.
    Trim();
}

void CUpdateHistory::Write(const std::string& line)
{
    if (m_path.empty())
        return;
    // Without the lock, another run's Trim could read the file before this line and replace it
    // afterwards, and the line would be lost.
    CHistoryLock lock(m_path);
    std::string error;
    if (!AppendHistoryLine(m_path, line, error)) {
        m_error = error;
        wxLogTrace(kTrace, "History not written: %s", error.c_str());
    }
}

void CUpdateHistory::Trim()
{
    if (m_path.empty())
        return;
    // Held from the read to the replacement, so that no line another run appends under the lock
    // falls in between.
    CHistoryLock lock(m_path);
    std::string text;
    std::string error;
    if (!ReadHistoryText(m_path, kMaxReadBytes, text, error)) {
        m_error = error;
        wxLogTrace(kTrace, "History not trimmed: %s", error.c_str());
        return;
    }
    // The ids in order of their first line; the oldest beyond the limit go,
    // and so do lines that are not history lines.
    std::vector<std::pair<std::string, std::string>> lines; // id, line
    std::vector<std::string> order;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string raw;
    // A file larger than what is read is cut to its end as well.
    std::error_code sizeError;
    const uintmax_t size = std::filesystem::file_size(m_path, sizeError);
    // If the size cannot be read, the file is taken as small enough; the other reasons to rewrite
    // still count.
    bool dropped = !sizeError && size > kMaxReadBytes;
    while (std::getline(in, raw)) {
        // With exceptions off, a parse error gives a discarded value, which is not an object and
        // so ends up without an id. A line over the limit is not parsed at all.
        const json line = raw.size() <= kMaxLineBytes ? json::parse(raw, nullptr, false) : json();
        const std::string id = line.is_object() ? Text(line, "id") : std::string();
        if (id.empty()) {
            // One such line is enough to have the file rewritten, even with few attempts in it.
            dropped = true;
            continue;
        }
        // The insert succeeds only for an id's first line, so a start and its end count as one
        // attempt.
        if (seen.insert(id).second)
            order.push_back(id);
        lines.emplace_back(id, raw);
    }
    // The file is left untouched when there is nothing to remove.
    if (order.size() <= kMaxAttempts && !dropped)
        return;
    // With a limit of 3 and the ids a, b, c, d, e this keeps c, d and e. The min matters when the
    // rewrite is only for dropped lines: with 2 ids it steps back 2, not past the beginning.
    const std::set<std::string> keep(order.end() - std::min(order.size(), kMaxAttempts), order.end());
    std::string kept;
    for (const auto& [id, line] : lines) {
        // Goes by id, so the lines of a kept attempt stay together with their order unchanged.
        if (keep.count(id))
            kept += line + "\n";
    }
    // A failure leaves the old file in place, and the Trim of a later End tries again.
    if (!ReplaceHistoryFile(m_path, kept, error)) {
        m_error = error;
        wxLogTrace(kTrace, "History not trimmed: %s", error.c_str());
    }
}

bool CUpdateHistory::Read(const std::string& path, std::vector<SHistoryRecord>& records, std::string& error,
                          size_t* skipped)
{
    records.clear();
    if (skipped)
        *skipped = 0;
    std::string text;
    // Takes no lock: a replacement swaps the whole file, so the reader gets the old content or the
    // new.
    if (!ReadHistoryText(path, kMaxReadBytes, text, error))
        return false;
    std::map<std::string, size_t> index;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        const json line = raw.size() <= kMaxLineBytes ? json::parse(raw, nullptr, false) : json();
        const std::string id = line.is_object() ? Text(line, "id") : std::string();
        const std::string event = line.is_object() ? Text(line, "event") : std::string();
        // Lines without an id or with an unknown event are passed over and counted, blank ones
        // uncounted, so one damaged line does not hide the rest.
        if (id.empty() || (event != "start" && event != "end" && event != "attempt")) {
            if (skipped && !raw.empty())
                ++*skipped;
            continue;
        }
        // A new id gets the index of the record appended next; a known one keeps its own. For the
        // lines A start, B start, A end the indexes are 0, 1 and 0. Indexes are used because
        // growing the vector would invalidate pointers into it.
        auto [it, added] = index.emplace(id, records.size());
        if (added) {
            records.emplace_back();
            records.back().id = id;
        }
        // An end whose start line is gone still makes a record, with its start fields unset.
        Apply(line, records[it->second]);
    }
    return true;
}

// Unlike a history line, the object has the same keys for each record, so a consumer need not test
// for them. Unknown versions, end, exit code and the like become null, while serial, port and
// error stay empty strings.
std::string CUpdateHistory::FormatJson(const SHistoryRecord& record)
{
    json out{{"id", record.id}, {"start", record.start}, {"result", record.result}};
    out["end"] = record.end.empty() ? json() : json(record.end);
    out["front"] = record.front;
    out["emulated"] = record.emulated;
    out["serial"] = record.serialNumber;
    out["port"] = record.port;
    out["before"] = record.before ? VersionJson(*record.before) : json();
    out["after"] = record.after ? VersionJson(*record.after) : json();
    json image{{"os", VersionJson(record.image.version)}, {"source", record.image.source}};
    image["file"] = record.image.file.empty() ? json() : json(record.image.file);
    image["sha256"] = record.image.sha256;
    out["image"] = image;
    out["exit_code"] = record.exitCode ? json(*record.exitCode) : json();
    out["code"] = record.code.empty() ? json() : json(record.code);
    out["error"] = record.error;
    out["duration"] = record.durationSeconds ? json(*record.durationSeconds) : json();
    out["trace"] = record.trace.empty() ? json() : json(record.trace);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string CUpdateHistory::FormatTable(const std::vector<SHistoryRecord>& records, size_t last)
{
    if (records.empty())
        return "No update attempts recorded.\n";
    // A `last` of 0 means all records; with 10 records and a `last` of 3 the loop starts at index
    // 7.
    const size_t from = last > 0 && records.size() > last ? records.size() - last : 0;
    std::string out = "start (UTC)           result       time  serial        port      before       after        "
                      "image\n";
    for (size_t i = from; i < records.size(); ++i) {
        const SHistoryRecord& r = records[i];
        char duration[16] = "-";
        // Rounded to whole seconds: 12.4 prints as "12s". Without a duration the dash stays.
        if (r.durationSeconds)
            std::snprintf(duration, sizeof duration, "%.0fs", *r.durationSeconds);
        std::string image = VersionCell(r.image.version) + " " +
                            (r.image.source == "file" ? "file " + r.image.file : r.image.source);
        if (r.emulated)
            image += " (emulated instrument)";
        char line[512];
        // snprintf cuts what does not fit into the buffer. The image text may hold a long path, so
        // it is appended as a string afterwards.
        std::snprintf(line, sizeof line, "%-21s %-12s %5s  %-13s %-9s %-12s %-12s ", r.start.c_str(),
                      r.result.c_str(), duration, r.serialNumber.empty() ? "-" : r.serialNumber.c_str(),
                      r.port.empty() ? "-" : r.port.c_str(), VersionCell(r.before).c_str(),
                      VersionCell(r.after).c_str());
        out += line + image + "\n";
        // The error gets its own indented line, with the code in brackets before it if there is
        // one.
        if (!r.error.empty())
            out += "    " + (r.code.empty() ? "" : "[" + r.code + "] ") + r.error + "\n";
        if (r.result == "incomplete")
            out += "    no end was recorded: the run was killed, crashed or lost power (or is still running)\n";
    }
    return out;
}
