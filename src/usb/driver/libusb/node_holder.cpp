#include "usb/driver/libusb/node_holder.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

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

// The same file: a device node is compared by the device it stands for, any
// other file (a node emulated by a test bed) by its inode.
bool SameFile(const struct stat& a, const struct stat& b)
{
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    struct stat target {};
    if (node.empty() || stat(node.c_str(), &target) != 0)
        return {};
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
            struct stat open {};
            if (stat((fdDir + "/" + fd->d_name).c_str(), &open) == 0 && SameFile(open, target))
                return CommandName(processDir) + " (process " + std::to_string(pid) + ")";
        }
    }
    return {};
}

} // namespace Brom::USB::Driver
