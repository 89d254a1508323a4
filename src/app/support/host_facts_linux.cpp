/*
 * Builds a snapshot of a Linux computer from small text files under /etc, /proc, /sys and the udev
 * folders, plus a few system calls. GatherHostFacts drives it: the helpers read a file, search its
 * text and return an empty result when nothing is found, so a missing file never stops the
 * gathering. File paths go through the `root` prefix, while the user's identity comes from the
 * running process. CreateUsbSurvey stands apart and starts the libusb survey.
 */
#include "app/support/host_facts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "usb/driver/driver.h"
#include "usb/driver/libusb/libusb_survey.h"

namespace {

// The first `limit` bytes of a file; empty when it cannot be read.
std::string ReadSmall(const std::string& path, size_t limit = 1 << 20)
{
    // The size is not asked for first, because files under /proc report 0. A failed open or a
    // short file just leaves gcount() below the limit.
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

bool Exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can give for UTF-8 bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string OsRelease(const std::string& root)
{
    std::istringstream in(ReadSmall(root + "/etc/os-release", 64 * 1024));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        // 12 is the length of "PRETTY_NAME=". The value "Debian" in quotes has 8 characters, and
        // substr(1, 6) leaves Debian.
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return "Linux (no /etc/os-release)";
}

// Goes from the plainest evidence to the weakest: marker files, then PID 1's environment, then its
// cgroup path. The first hit decides; empty means none.
std::string Container(const std::string& root)
{
    if (Exists(root + "/.dockerenv"))
        return "a container (docker)";
    if (Exists(root + "/run/.containerenv"))
        return "a container (podman)";
    // systemd's convention: the container manager sets container= for PID 1
    // (readable by root only on most systems).
    const std::string environ = ReadSmall(root + "/proc/1/environ", 64 * 1024);
    // Entries end in NUL, and min() turns a missing last NUL into the text's end.
    // "A=1\0container=lxc" is 17 bytes: the first entry ends at 3, the second runs from 4 to 17
    // and yields lxc, then `at` is 18 and the loop stops.
    for (size_t at = 0; at < environ.size();) {
        const size_t end = std::min(environ.find('\0', at), environ.size());
        const std::string entry = environ.substr(at, end - at);
        if (entry.rfind("container=", 0) == 0 && entry.size() > 10)
            return "a container (" + entry.substr(10) + ")";
        at = end + 1;
    }
    const std::string cgroup = Lower(ReadSmall(root + "/proc/1/cgroup", 64 * 1024));
    for (const char* name : {"docker", "kubepods", "lxc", "containerd", "libpod"}) {
        if (cgroup.find(name) != std::string::npos)
            return std::string("a container (") + name + ")";
    }
    return {};
}

std::string VirtualMachine(const std::string& root)
{
    if (Lower(ReadSmall(root + "/proc/sys/kernel/osrelease", 4096)).find("microsoft") != std::string::npos)
        return "a virtual machine (WSL)";
    const std::string vendor = Trim(ReadSmall(root + "/sys/class/dmi/id/sys_vendor", 4096));
    const std::string product = Trim(ReadSmall(root + "/sys/class/dmi/id/product_name", 4096));
    const std::string both = Lower(vendor + " " + product);
    // Needles must be lower case, since `both` is lowered. The first match wins, so order matters
    // when a machine's strings contain several.
    static const std::pair<const char*, const char*> kKnown[] = {
        {"qemu", "QEMU"},          {"kvm", "KVM"},           {"vmware", "VMware"},
        {"virtualbox", "VirtualBox"}, {"innotek", "VirtualBox"}, {"xen", "Xen"},
        {"parallels", "Parallels"}, {"bochs", "Bochs"},       {"virtual machine", "Hyper-V"},
        {"google compute engine", "Google Compute Engine"}, {"amazon ec2", "Amazon EC2"}};
    for (const auto& [needle, name] : kKnown) {
        if (both.find(needle) != std::string::npos)
            return std::string("a virtual machine (") + name + ")";
    }
    // The processor says it runs under a hypervisor.
    std::istringstream cpu(ReadSmall(root + "/proc/cpuinfo", 256 * 1024));
    std::string line;
    // Only the first "flags" line decides. The added spaces make the search match a whole word,
    // even at the end of the line.
    while (std::getline(cpu, line)) {
        if (line.rfind("flags", 0) == 0)
            return (" " + line + " ").find(" hypervisor ") != std::string::npos ? "a virtual machine (hypervisor flag)"
                                                                               : std::string();
    }
    return {};
}

// Results add up over the file's matching lines: one uaccess line is enough for seatUser, and the
// last complete GROUP wins.
SUdevRuleFile ReadRule(const std::string& path, const std::string& text)
{
    SUdevRuleFile rule;
    rule.path = path;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || Lower(line).find("2b5f") == std::string::npos)
            continue;
        if (line.find("uaccess") != std::string::npos)
            rule.seatUser = true;
        // 7 is the length of GROUP=" with its quote. For GROUP="plugdev" at position 0 the closing
        // quote is at 14, so 14 - 0 - 7 = 7 characters are taken.
        const size_t group = line.find("GROUP=\"");
        if (group != std::string::npos) {
            const size_t end = line.find('"', group + 7);
            if (end != std::string::npos)
                rule.benchGroup = line.substr(group + 7, end - group - 7);
        }
    }
    return rule;
}

} // namespace

SHostFacts GatherHostFacts(const std::string& root)
{
    SHostFacts facts;
    facts.system = OsRelease(root);
    utsname name{};
    // uname describes the running kernel, so it is used only without a `root` prefix.
    if (root.empty() && uname(&name) == 0)
        facts.kernel = std::string(name.sysname) + " " + name.release + " " + name.machine;
    else
        facts.kernel = "Linux " + Trim(ReadSmall(root + "/proc/sys/kernel/osrelease", 4096));
    // A container inside a virtual machine is reported as the container only.
    facts.virtualization = Container(root);
    if (facts.virtualization.empty())
        facts.virtualization = VirtualMachine(root);

    // udev reads these folders; a file of the same name in an earlier one
    // hides the later ones.
    facts.hasUdev = true;
    std::vector<std::string> seen;
    for (const char* folder : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                               "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
        // With the error code, a folder that does not exist gives an empty loop instead of an
        // exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root + folder, error)) {
            const std::string file = entry.path().filename().string();
            if (entry.path().extension() != ".rules" || std::find(seen.begin(), seen.end(), file) != seen.end())
                continue;
            // Noted before the content is looked at: a file in /etc that lacks the id must still
            // hide its namesake in /usr/lib. It also keeps a file from being listed twice where
            // /lib links to /usr/lib.
            seen.push_back(file);
            const std::string text = ReadSmall(entry.path().string(), 256 * 1024);
            if (Lower(text).find("2b5f") == std::string::npos)
                continue;
            // The path is stored without `root`, as the user would see it on the system.
            SUdevRuleFile rule = ReadRule(std::string(folder) + "/" + file, text);
            if (rule.seatUser || !rule.benchGroup.empty())
                facts.udevRules.push_back(std::move(rule));
        }
    }

    facts.root = geteuid() == 0;
    facts.uid = geteuid();
    // The extra element keeps the buffer non-empty when there are no groups or the count fails;
    // the next call passes the size without it.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))) + 1);
    const int count = getgroups(static_cast<int>(groups.size() - 1), groups.data());
    groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    // POSIX leaves open whether getgroups includes the effective group, so it is added here and
    // the loop drops repeats.
    groups.push_back(getegid());
    for (gid_t gid : groups) {
        const group* g = getgrgid(gid);
        // A group without a name entry is listed by its number.
        const std::string text = g ? g->gr_name : std::to_string(gid);
        if (std::find(facts.groups.begin(), facts.groups.end(), text) == facts.groups.end())
            facts.groups.push_back(text);
    }
    return facts;
}

std::unique_ptr<Brom::USB::Driver::IUsbSurvey> CreateUsbSurvey(std::string& error)
{
    int32_t code = 0;
    // `error` is written only when Create returns null; on success the caller's text stays as it
    // was.
    auto survey = Brom::USB::Driver::CLibusbSurvey::Create(Brom::USB::Driver::kMakerVendorId, code);
    if (!survey)
        error = "libusb cannot start: " + Brom::USB::Driver::ErrorText(code);
    return survey;
}
