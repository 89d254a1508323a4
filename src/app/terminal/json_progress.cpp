/*
 * Writes the reports of a terminal run as lines of JSON. Calls gather their own fields and hand
 * them to Write, which adds the time since construction. ShowBytes writes nothing itself: it
 * stores the counts, and the next SetPercent sends them with the phase, rate and time left.
 * ShowPhase and ShowBytes share the baseline from which the rate is measured.
 */
#include "app/terminal/json_progress.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/format_version.h"

namespace {

std::string Utf8(const wxString& text)
{
    return text.ToStdString(wxConvUTF8);
}

nlohmann::ordered_json VersionObject(const SRunVersion& v)
{
    return {{"version", v.version}, {"build", v.build}, {"text", Utf8(FormatVersion(v.version, v.build))}};
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

/// Rounded to milliseconds: enough for a script, short lines.
double Round3(double value)
{
    return std::round(value * 1000.0) / 1000.0;
}

} // namespace

CJsonProgress::CJsonProgress(std::FILE* out, Clock clock) : m_out(out), m_clock(std::move(clock))
{
    m_start = Now();
}

std::chrono::steady_clock::time_point CJsonProgress::Now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void CJsonProgress::Write(const char* event, nlohmann::ordered_json& fields)
{
    // "event" and "time" lead every line, the event's own fields follow.
    nlohmann::ordered_json object = {{"event", event}, {"time", Round3(Seconds(Now() - m_start))}};
    // New keys are appended in their own order; a field named "event" or "time" would overwrite
    // the value set above.
    object.update(fields);
    // Invalid UTF-8 (a text from the instrument) is replaced, never fatal.
    const std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

void CJsonProgress::SetPercent(int percent)
{
    m_percent = std::clamp(percent, 0, 100);
    WriteProgress();
}

void CJsonProgress::ShowMessage(const wxString& text)
{
    nlohmann::ordered_json object = {{"text", Utf8(text)}};
    Write("message", object);
}

void CJsonProgress::ShowStatus(const wxString& text)
{
    nlohmann::ordered_json object = {{"text", Utf8(text)}};
    Write("status", object);
}

void CJsonProgress::ShowVersion(const wxString& text)
{
    nlohmann::ordered_json object = {{"text", Utf8(text)}};
    Write("version", object);
}

void CJsonProgress::EnableUpdate(bool enable)
{
    nlohmann::ordered_json object = {{"enabled", enable}};
    Write("ready", object);
}

void CJsonProgress::ShowPhase(ERunPhase phase)
{
    // m_phase starts as Waiting, so without m_phaseShown a first report of Waiting would be
    // dropped as a repeat.
    if (m_phaseShown && phase == m_phase)
        return;
    m_phase = phase;
    m_phaseShown = true;
    // Outside Writing the baseline is dropped, so a later transfer is measured from its own first
    // count.
    if (phase != ERunPhase::Writing)
        m_rateStarted = false;
    nlohmann::ordered_json object = {{"phase", RunPhaseName(phase)}};
    Write("phase", object);
}

void CJsonProgress::ShowBytes(uint64_t written, uint64_t total)
{
    m_written = written;
    m_total = total;
    // How long the first count's bytes took is unknown, so they serve only as the baseline. A
    // count below it restarts the measurement.
    if (!m_rateStarted || written < m_rateStartBytes) {
        m_rateStarted = true;
        m_rateStart = Now();
        m_rateStartBytes = written;
    }
}

void CJsonProgress::WriteProgress()
{
    nlohmann::ordered_json object = {
        {"phase", RunPhaseName(m_phase)},
        {"percent", m_percent},
        {"bytes_written", m_written},
        {"bytes_total", m_total},
        {"rate", nullptr},
        {"eta", nullptr},
    };
    const double elapsed = m_rateStarted ? Seconds(Now() - m_rateStart) : 0.0;
    // Rate and eta stay null until time has passed and bytes were added, which also rules out
    // dividing by zero. Example: a first count of 4096, then 12288 two seconds later, gives 8192 /
    // 2 = 4096 bytes per second; with a total of 20480 the eta is 8192 / 4096 = 2 seconds.
    if (m_rateStarted && elapsed > 0.0 && m_written > m_rateStartBytes) {
        const double rate = static_cast<double>(m_written - m_rateStartBytes) / elapsed;
        object["rate"] = static_cast<uint64_t>(std::llround(rate));
        // The std::min keeps the unsigned subtraction from wrapping when the count exceeds the
        // total; the eta is then 0.
        object["eta"] = Round3(static_cast<double>(m_total - std::min(m_total, m_written)) / rate);
    }
    Write("progress", object);
}

void CJsonProgress::ShowOutcome(const SRunOutcome& outcome)
{
    // Each result carries the same keys: an empty text or an absent version becomes null.
    nlohmann::ordered_json object = {
        {"result", outcome.result},
        {"exit_code", outcome.exitCode},
        {"code", outcome.code.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.code)},
        {"error", outcome.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.error)},
        {"advice", outcome.advice.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.advice)},
        {"instrument", outcome.instrument ? VersionObject(*outcome.instrument) : nlohmann::ordered_json(nullptr)},
        {"image", outcome.image ? VersionObject(*outcome.image) : nlohmann::ordered_json(nullptr)},
        {"serial", outcome.serialNumber.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.serialNumber)},
        {"port", outcome.port.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.port)},
    };
    Write("result", object);
}
