#include "usb/driver/libusb/node_holder.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace Brom::USB::Driver {

namespace {

struct SDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, SDirCloser>;

bool AllDigits(const char* name)
{
    if (!*name)
        return false;
    for (; *name; ++name) {
        if (!std::isdigit(static_cast<unsigned char>(*name)))
            return false;
    }
    return true;
}

// The text of a descriptor's link in the process table. readlink() of these
// links reads the kernel's record of the open file and never touches the
// file itself, so a descriptor on a hung network mount cannot block it.
bool LinkText(const std::string& link, std::string& text)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return false;
    text.assign(target, static_cast<size_t>(n));
    return true;
}

// What a descriptor of the node reads as in the process table: the text of
// a descriptor of our own, opened as a path only (the device is not opened).
// The node itself may be reached through a link.
std::string NodeText(const std::string& node)
{
    const int fd = ::open(node.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return node;
    std::string text;
    const bool known = LinkText("/proc/self/fd/" + std::to_string(fd), text);
    ::close(fd);
    return known ? text : node;
}

std::string CommandName(const std::string& processDir)
{
    std::ifstream in(processDir + "/comm");
    std::string name;
    std::getline(in, name);
    // Printable characters only: the name is the process's own choice.
    std::string clean;
    for (char c : name)
        clean.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    return clean.empty() ? std::string("?") : clean;
}

} // namespace

std::string FindNodeHolder(const std::string& node, pid_t self, const std::string& procRoot)
{
    if (node.empty())
        return {};
    const std::string target = NodeText(node);
    DirPtr proc(opendir(procRoot.c_str()));
    if (!proc)
        return {};
    while (const dirent* process = readdir(proc.get())) {
        if (!AllDigits(process->d_name))
            continue;
        const long pid = std::strtol(process->d_name, nullptr, 10);
        if (pid == static_cast<long>(self))
            continue;
        const std::string processDir = procRoot + "/" + process->d_name;
        const std::string fdDir = processDir + "/fd";
        DirPtr fds(opendir(fdDir.c_str()));
        if (!fds)
            continue; // gone, or not ours to look at
        while (const dirent* fd = readdir(fds.get())) {
            if (!AllDigits(fd->d_name))
                continue;
            std::string text;
            if (LinkText(fdDir + "/" + fd->d_name, text) && text == target)
                return CommandName(processDir) + " (process " + std::to_string(pid) + ")";
        }
    }
    return {};
}

} // namespace Brom::USB::Driver
