/*
 * Starts lumo-virtual as a child process with its stdout on a pipe and its stderr in a file, and
 * turns the output into lines and JSON events. NextEvent, and Wait through it, take their input
 * from NextLine, which fills the shared buffer and records each line. A private temporary
 * directory holds the stderr file and the process id that the shell from Update writes there for
 * KillUpdate. Wait reaps the child and clears m_pid; the destructor does the killing and reaping
 * if that has not happened.
 */
#include "virtual_run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace LumoTest {

namespace {
// A file that cannot be opened gives an empty string, which KillUpdate then reads as process id 0
// and refuses.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

CVirtualRun::CVirtualRun()
{
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char dir[] = "/tmp/lumo-virtual-run-XXXXXX";
    m_dir = ::mkdtemp(dir);
}

bool CVirtualRun::Start(const std::vector<std::string>& options, const std::vector<std::string>& command)
{
    int pipe[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends from leaking into the child. The duplicate made on descriptor
    // 1 does not inherit the flag and stays open there.
    if (m_pid > 0 || ::pipe2(pipe, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> args{LUMO_VIRTUAL_PROGRAM};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    // These pointers lead into the strings of args, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    const std::string err = m_dir + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The write end is closed in this process by now. Otherwise read would never report the end of
    // the output.
    m_out = pipe[0];
    return m_pid > 0;
}

// KillUpdate needs the pid file, so the directory is removed last.
CVirtualRun::~CVirtualRun()
{
    if (m_pid > 0) {
        KillUpdate();
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
    std::filesystem::remove_all(m_dir);
}

std::vector<std::string> CVirtualRun::Update(const std::vector<std::string>& args)
{
    // The shell takes the program as $0 and the arguments as $@. exec keeps the process id, so the
    // number written from $$ becomes that of lumo-update.
    std::vector<std::string> command{"/bin/sh", "-c", "echo $$ > '" + m_dir + "/pid' && exec \"$0\" \"$@\"",
                                     LUMO_UPDATE_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Lines already buffered are returned even when the limit is zero or the output has ended. A last
// piece without a newline is not returned.
std::optional<std::string> CVirtualRun::NextLine(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const size_t newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            m_lines.push_back(line);
            return line;
        }
        if (m_ended || m_out < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n > 0)
            m_buffer.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            m_ended = true;
    }
}

std::optional<nlohmann::json> CVirtualRun::NextEvent(std::chrono::milliseconds limit)
{
    const auto line = NextLine(limit);
    if (!line)
        return std::nullopt;
    nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
    // A line that is not a JSON object gives an empty object, so a caller reading on does not take
    // it for the end of the output.
    if (event.is_discarded() || !event.is_object())
        return nlohmann::json::object();
    if (event.value("event", "") == "result")
        m_result = event;
    return event;
}

bool CVirtualRun::KillUpdate()
{
    const std::string text = ReadText(m_dir + "/pid");
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 0)
        return false;
    // Only lumo-update itself: the number may have been given to another
    // process since it ended.
    std::error_code error;
    // The link names the program that the process is running; canonical resolves links in the
    // configured path so that the two can be compared.
    const auto running = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || running != std::filesystem::canonical(LUMO_UPDATE_PROGRAM, error))
        return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool CVirtualRun::TerminateVirtual()
{
    return m_pid > 0 && ::kill(m_pid, SIGTERM) == 0;
}

int CVirtualRun::Wait()
{
    if (m_pid <= 0)
        return -1;
    // Reading on keeps the pipe from filling up while lumo-virtual ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    for (;;) {
        // Does not block, so the loop can go on draining the pipe between checks.
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
            break;
        if (std::chrono::steady_clock::now() > end) {
            KillUpdate();
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return kTooLong;
        }
        // Once the output has ended, NextEvent returns at once; the sleep keeps the loop from
        // spinning.
        if (!NextEvent(std::chrono::milliseconds(50)) && m_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The id is reaped and may be reused, so the destructor must not signal it.
    m_pid = -1;
    // Collects what is still in the pipe, so Lines and Result are complete for the caller.
    while (NextEvent(std::chrono::seconds(2))) {
    }
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kTooLong;
}

std::string CVirtualRun::Errors() const
{
    return ReadText(m_dir + "/stderr");
}

} // namespace LumoTest
