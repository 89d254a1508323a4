#include "lumo-virtual/preload.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace Lumo::Virtual {

namespace {
// Set on the restart, so that a preload that does not load ends in an error
// rather than in restarts for ever.
constexpr const char* kRestarted = "LUMO_VIRTUAL_PRELOAD_ASKED";
} // namespace

bool CPreload::Loaded()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libumockdev-preload") != std::string::npos)
            return true;
    }
    return false;
}

std::string CPreload::Restart(char** argv)
{
    if (std::getenv(kRestarted)) {
        ::unsetenv(kRestarted);
        return std::string("umockdev's preload library ") + kLibrary +
               " did not load; install the Debian package umockdev";
    }
    std::string preload = kLibrary;
    if (const char* previous = std::getenv("LD_PRELOAD"); previous && *previous)
        preload += std::string(":") + previous;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(kRestarted, "1", 1);
    // By its own file name, so that it keeps its name in the process list
    // (a program that finds the instrument held names the holder).
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string("cannot find this program's file: ") + std::strerror(errno);
    self[n] = '\0';
    ::execv(self, argv);
    return std::string("cannot start again under umockdev's preload: ") + std::strerror(errno);
}

} // namespace Lumo::Virtual
