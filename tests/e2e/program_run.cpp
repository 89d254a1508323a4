/*
 * Starts the program under test in two ways and gathers its output and exit code. RunProgram
 * leaves redirection to a shell and blocks until the end, while CRunningProgram spawns the process
 * directly, so signals reach the program and not a shell. There ReadSome alone reads the stdout
 * pipe and cuts it into m_lines, which WaitForLine searches onwards and Wait joins again. m_ended
 * means the process has been reaped; after that its pid may belong to another process and must not
 * be signalled.
 */
#include "program_run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace LumoTest::Program {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

CTempPath::CTempPath()
{
    // mkstemp fills in the name and creates the file, which then stays in place; the stderr
    // redirection in CRunningProgram opens it without O_CREAT and relies on that.
    char path[] = "/tmp/lumo-cli-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    m_path = path;
}

CTempPath::~CTempPath()
{
    std::remove(m_path.c_str());
}

SRun RunProgram(const std::string& args, const std::string& env)
{
    CTempPath out, err;
    const std::string command = (env.empty() ? std::string() : "env " + env + " ") + "timeout 120 '" +
                                LUMO_UPDATE_PROGRAM + "' " + args + " </dev/null >" + out.Path() + " 2>" +
                                err.Path();
    const int status = std::system(command.c_str());
    SRun run;
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
    // 512.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out.Path());
    run.err = ReadFile(err.Path());
    return run;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

CRunningProgram::CRunningProgram(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.Path().c_str(), O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<std::string> all = {LUMO_UPDATE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of "all", which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, LUMO_UPDATE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end open, reading would never meet the end of stdout and
    // Wait would run into its time limit.
    close(pipeFds[1]);
    m_out = pipeFds[0];
}

CRunningProgram::~CRunningProgram()
{
    if (m_pid > 0 && !m_ended) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

bool CRunningProgram::ReadSome(int ms)
{
    if (m_out < 0)
        return false;
    pollfd fd{m_out, POLLIN, 0};
    // Nothing arrived yet, which is not the end of stdout.
    if (poll(&fd, 1, ms) <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = read(m_out, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    // A read can stop in the middle of a line: "ab\ncd" adds the line "ab" and keeps "cd" until
    // its newline comes.
    m_pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = m_pending.find('\n')) != std::string::npos) {
        m_lines.push_back(m_pending.substr(0, newline));
        m_pending.erase(0, newline + 1);
    }
    return true;
}

bool CRunningProgram::WaitForLine(const std::string& text, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (; m_looked < m_lines.size(); ++m_looked) {
            if (m_lines[m_looked].find(text) != std::string::npos) {
                // Steps past the hit, so the next call cannot find the same line again.
                ++m_looked;
                return true;
            }
        }
        if (!ReadSome(50))
            return false;
    }
    return false;
}

void CRunningProgram::Signal(int signal)
{
    if (m_pid > 0 && !m_ended)
        kill(m_pid, signal);
}

bool CRunningProgram::Running()
{
    if (m_pid <= 0 || m_ended)
        return false;
    // A child can be reaped only once, so its status is kept for Wait.
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_ended = true;
    return !m_ended;
}

SRun CRunningProgram::Wait(int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Keeps emptying the pipe, since a full one would block the program before it could end.
    while (ReadSome(50) && std::chrono::steady_clock::now() < end) {
    }
    if (m_pid > 0 && !m_ended) {
        if (std::chrono::steady_clock::now() >= end)
            kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_ended = true;
    }
    // Text after the last newline becomes a line too, and gains a newline in run.out.
    if (!m_pending.empty()) {
        m_lines.push_back(m_pending);
        m_pending.clear();
    }
    SRun run;
    run.code = m_pid > 0 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    for (const std::string& line : m_lines)
        run.out += line + "\n";
    run.err = ReadFile(m_err.Path());
    return run;
}

} // namespace LumoTest::Program
