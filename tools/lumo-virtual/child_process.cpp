/*
 * Spawns one command and stays with it until it ends, relaying signals meanwhile. The constructor
 * blocks a set of signals and keeps the mask it replaced; Start gives that earlier mask to the
 * command, and the destructor restores it in this process. Wait alternates between polling for the
 * command's end and taking blocked signals off the pending set.
 */
#include "lumo-virtual/child_process.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Lumo::Virtual {

CChildProcess::CChildProcess()
{
    sigemptyset(&m_signals);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&m_signals, s);
    pthread_sigmask(SIG_BLOCK, &m_signals, &m_previous);
}

CChildProcess::~CChildProcess()
{
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

bool CChildProcess::Start(const std::vector<std::string>& command, std::string& error, int& exitCode)
{
    std::vector<char*> argv;
    for (const std::string& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The command starts with the signal mask and dispositions lumo-virtual
    // was started with.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &m_previous);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int status = posix_spawnp(&m_pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number rather than setting errno, and may leave the pid
    // unspecified on failure, so m_pid goes back to -1.
    if (status != 0) {
        m_pid = -1;
        error = "cannot run " + command[0] + ": " + std::strerror(status);
        exitCode = status == ENOENT ? kNotFound : kCannotRun;
        return false;
    }
    return true;
}

int CChildProcess::Wait()
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // For example, a command ended by SIGTERM (15) gives 143.
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            return kCannotRun;
        }
        if (done < 0 && errno != EINTR)
            return kCannotRun; // nothing to wait for
        // A pending SIGCHLD ends this pause early, otherwise it lasts at most 200 ms before the
        // next poll. On a timeout signal is -1, so nothing is forwarded.
        siginfo_t info{};
        const timespec pause{0, 200'000'000};
        const int signal = sigtimedwait(&m_signals, &info, &pause);
        const bool fromTerminal = info.si_code == SI_KERNEL;
        if (signal == SIGTERM || signal == SIGHUP || ((signal == SIGINT || signal == SIGQUIT) && !fromTerminal))
            ::kill(m_pid, signal);
    }
}

} // namespace Lumo::Virtual
