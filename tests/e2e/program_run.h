#pragma once
// Runs lumo-update itself (the program the test target names with
// LUMO_UPDATE_PROGRAM) and collects its exit code and output.

#include <string>
#include <vector>

namespace LumoTest::Program {

struct SRun {
    int code = -1;
    std::string out;
    std::string err;
};

/// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// A temporary file name, removed with the object.
class CTempPath {
public:
    CTempPath();
    ~CTempPath();
    CTempPath(const CTempPath&) = delete;
    CTempPath& operator=(const CTempPath&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

/// Runs the program with `args` (already quoted for the shell), stdin empty,
/// at most 120 s. `env`: VAR=VALUE words (or "-u VAR") for env(1) before it.
SRun RunProgram(const std::string& args, const std::string& env = "");

/// The program running in the background: its stdout read line by line,
/// signals sent to it, its end waited for.
class CRunningProgram {
public:
    /// Starts the program with `args` (each one argument, no shell).
    explicit CRunningProgram(const std::vector<std::string>& args);
    /// Kills the program if it still runs.
    ~CRunningProgram();
    CRunningProgram(const CRunningProgram&) = delete;
    CRunningProgram& operator=(const CRunningProgram&) = delete;

    /// Reads stdout until the next line containing `text` (after the one
    /// the last call found) arrives (true), or the program ends or `seconds`
    /// pass (false). Every line read is kept.
    bool WaitForLine(const std::string& text, int seconds = 60);
    /// Sends `signal` to the program.
    void Signal(int signal);
    /// True while the program has not ended.
    bool Running();
    /// Reads the rest of stdout and waits for the end (killing the program
    /// after `seconds`); returns the exit code (-1 when killed by a signal)
    /// with all of stdout and stderr.
    SRun Wait(int seconds = 60);
    /// Every stdout line read so far.
    const std::vector<std::string>& LinesRead() const { return m_lines; }

private:
    /// Reads what is available within `ms`; false at the end of stdout.
    bool ReadSome(int ms);

    int m_pid = -1;
    int m_out = -1;
    CTempPath m_err;
    std::string m_pending;
    std::vector<std::string> m_lines;
    size_t m_looked = 0; ///< lines before this one were looked at
    bool m_ended = false;
    int m_status = 0;
};

/// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

} // namespace LumoTest::Program
