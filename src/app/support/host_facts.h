#pragma once
// What the doctor and the support report need to know about the computer
// the tool runs on, beyond USB: the system and its version, whether it runs
// in a virtual machine or a container, the installed udev rules for the
// maker's instruments and this user's groups; and the platform's bus survey.
// One source per platform (host_facts_linux.cpp, host_facts_win32.cpp).
//
// Threads: any; reads the file system.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Brom::USB::Driver {
class IUsbSurvey;
}

/// One installed udev rules file that matches the maker's vendor id.
struct SUdevRuleFile {
    std::string path;
    /// It tags the device for the user at the seat (TAG+="uaccess").
    bool seatUser = false;
    /// The group it gives the node to (GROUP="..."), for a service bench;
    /// empty when it names none.
    std::string benchGroup;
};

struct SHostFacts {
    /// The system's name and version ("Debian GNU/Linux 12 (bookworm)").
    std::string system;
    /// The kernel and machine ("Linux 6.1.0-18-amd64 x86_64").
    std::string kernel;
    /// Virtualization found: "" none; else what was seen ("a container
    /// (docker)", "a virtual machine (QEMU)").
    std::string virtualization;
    /// False where the platform's way to tell is not written yet.
    bool virtualizationChecked = true;
    /// The platform has udev rules (Linux).
    bool hasUdev = false;
    std::vector<SUdevRuleFile> udevRules;
    /// This user: root, and the groups it is in (names).
    bool root = false;
    uint32_t uid = 0;
    std::vector<std::string> groups;
    /// Windows: the instrument's driver package (not checked yet elsewhere).
    bool driverPackageChecked = false;
};

/// Gathers the facts. `root` is prefixed to every system path (tests give a
/// folder that stands for /; empty = the real system).
SHostFacts GatherHostFacts(const std::string& root = {});

/// The platform's bus survey for the maker's vendor id; null with `error`
/// when there is none or it cannot start (`error` says which).
std::unique_ptr<Brom::USB::Driver::IUsbSurvey> CreateUsbSurvey(std::string& error);
