#pragma once
// The command lumo-virtual runs under the virtual instrument: started with
// this process's environment (umockdev's preload and testbed included) and
// standard streams, waited for while the instrument is served from this
// process's other threads.
//
// Signals: construct a CChildProcess (which blocks SIGINT, SIGQUIT, SIGTERM,
// SIGHUP and SIGCHLD in the calling thread) before any other thread starts,
// so that every thread inherits the block and only Wait sees them. A SIGTERM
// or SIGHUP for lumo-virtual is passed on to the command; so is a SIGINT or
// SIGQUIT sent to lumo-virtual alone (one typed at the terminal reaches the
// command by itself). lumo-virtual keeps running until the command has ended,
// so that the instrument's state is saved.
//
// Threads: the thread that constructed it.

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Lumo::Virtual {

class CChildProcess {
public:
    /// Exit codes of a command that could not be started (as a shell's).
    static constexpr int kCannotRun = 126;
    static constexpr int kNotFound = 127;

    CChildProcess();
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    /// Starts `command` (found on PATH). False with the reason and the exit
    /// code to end with (kNotFound or kCannotRun) when it cannot be started.
    bool Start(const std::vector<std::string>& command, std::string& error, int& exitCode);

    /// Waits until the command ends; returns its exit code, 128 + N when
    /// signal N ended it.
    int Wait();

private:
    sigset_t m_signals;
    sigset_t m_previous;
    pid_t m_pid = -1;
};

} // namespace Lumo::Virtual
