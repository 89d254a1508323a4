#pragma once
// Runs lumo-virtual (LUMO_VIRTUAL_PROGRAM) with a command, reads the
// command's stdout line by line while it runs, and can SIGKILL lumo-update
// under it at a moment the test picks from what it has read.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace LumoTest {

class CVirtualRun {
public:
    CVirtualRun();
    /// Starts `lumo-virtual <options> -- <command>`. stdout is read through
    /// a pipe, stderr is kept in a file. False when it cannot be started.
    bool Start(const std::vector<std::string>& options, const std::vector<std::string>& command);
    /// Kills what is still running.
    ~CVirtualRun();
    CVirtualRun(const CVirtualRun&) = delete;
    CVirtualRun& operator=(const CVirtualRun&) = delete;

    /// The command line of lumo-update (LUMO_UPDATE_PROGRAM) with `args`,
    /// started through a shell that notes its process id for KillUpdate.
    std::vector<std::string> Update(const std::vector<std::string>& args);

    /// The next line on stdout as JSON; nothing at the end of the output,
    /// after `limit`, or for a line that is not JSON (kept in Lines()).
    std::optional<nlohmann::json> NextEvent(std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// Reads events until one satisfies `match`; false if the output ends
    /// or `limit` passes first.
    template <class Match>
    bool WaitFor(Match match, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto event = NextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!event)
                return false;
            if (match(*event))
                return true;
        }
        return false;
    }

    /// SIGKILL to the lumo-update started with Update(). False when it has
    /// not started or has ended.
    bool KillUpdate();

    /// SIGTERM to lumo-virtual itself.
    bool TerminateVirtual();

    /// Waits (at most two minutes) for lumo-virtual to end and returns its
    /// exit code, -N when signal N ended it, kTooLong when it was killed for
    /// taking longer.
    int Wait();
    static constexpr int kTooLong = -1000;

    /// Everything read from stdout so far, one entry per line.
    const std::vector<std::string>& Lines() const { return m_lines; }
    /// The last JSON object read with "event": "result", if any.
    const std::optional<nlohmann::json>& Result() const { return m_result; }
    /// lumo-virtual's and the command's stderr (after Wait).
    std::string Errors() const;

private:
    std::optional<std::string> NextLine(std::chrono::milliseconds limit);

    std::string m_dir;
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_ended = false;
    std::vector<std::string> m_lines;
    std::optional<nlohmann::json> m_result;
};


} // namespace LumoTest
