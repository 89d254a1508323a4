/*
 * Judges whether an update can work on this computer and turns the result into text or JSON lines.
 * Run() calls the checks in a fixed order, which is also the order of the output; they read the
 * facts in m_input and append to m_findings through Add(). CheckInstruments() does the largest
 * part: it asks the driver and the bus survey itself, joins their answers by device path and
 * reports on each device in turn. ExitCode(), FormatText() and FormatJson() are separate from that
 * and work on a finished list of findings.
 */
#include "app/support/doctor.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "app/terminal/device_list.h"
#include "app/history/image_digest.h"
#include "engine/format_version.h"
#include "engine/image_check.h"
#include "lumo_version.h"
#include "usb/driver/driver.h"
#include "usb/driver/usb_survey.h"

namespace {

using Brom::USB::Driver::ENodeAccess;
using Brom::USB::Driver::SSurveyedDevice;

// Goes into the install commands that PermissionFix() and CheckUdevRule() print, so it must match
// the file's name under packaging/.
constexpr const char* kRuleFile = "70-lumo-q7l.rules";

std::string VersionText(uint16_t version, uint16_t build)
{
    return FormatVersion(version, build).ToStdString() + " (version " + std::to_string(version) + ", build " +
           std::to_string(build) + ")";
}

// Names the speed by range, so a value between the usual rates gets a name too: 1.5 gives "low
// speed (1.5 Mbit/s)", 12 full speed, 480 high speed and 5000 super speed. Zero or less counts as
// not known.
std::string SpeedText(double mbps)
{
    if (mbps <= 0)
        return "unknown speed";
    char text[64];
    const char* name = mbps < 2 ? "low speed" : mbps < 100 ? "full speed" : mbps < 1000 ? "high speed" : "super speed";
    std::snprintf(text, sizeof text, "%s (%g Mbit/s)", name, mbps);
    return text;
}

// A negative count means that the number of hubs is not known, which differs from 0, no hub at
// all.
std::string HubsText(int hubs)
{
    if (hubs < 0)
        return "behind an unknown number of hubs";
    if (hubs == 0)
        return "directly on the computer's port";
    return "behind " + std::to_string(hubs) + (hubs == 1 ? " hub" : " hubs");
}

std::string ModeText(const Brom::USB::CUSBDeviceInfo& info)
{
    return Brom::USB::OsKindName(info.osKind) + " mode";
}

bool InGroup(const SHostFacts& host, const std::string& group)
{
    return std::find(host.groups.begin(), host.groups.end(), group) != host.groups.end();
}

} // namespace

const char* DoctorLevelName(EDoctorLevel level)
{
    switch (level) {
    case EDoctorLevel::Ok:
        return "ok";
    case EDoctorLevel::Warning:
        return "warning";
    case EDoctorLevel::Problem:
        return "problem";
    }
    // Reached for a value that none of the cases names; it then reads as a problem, not as ok.
    return "problem";
}

CDoctor::CDoctor(SDoctorInput input) : m_input(std::move(input)) {}

// Starts from an empty list, so a second run replaces the findings of the first instead of adding
// to them. The caller gets a copy, which a later run does not change.
std::vector<SDoctorFinding> CDoctor::Run()
{
    m_findings.clear();
    CheckTool();
    CheckImage();
    CheckInstruments();
    CheckUdevRule();
    CheckWindowsDriver();
    CheckLocks();
    CheckVirtualization();
    return m_findings;
}

// An empty `port` marks a finding that belongs to no single device, an empty `fix` one without
// advice. The text output leaves an empty one out, the JSON output writes it as null.
void CDoctor::Add(const char* check, const std::string& port, EDoctorLevel level, std::string text, std::string fix)
{
    m_findings.push_back(SDoctorFinding{check, port, level, std::move(text), std::move(fix)});
}

void CDoctor::CheckTool()
{
    Add("tool", {}, EDoctorLevel::Ok, "lumo-update " LUMO_VERSION ", build " LUMO_BUILD ".");
}

void CDoctor::CheckImage()
{
    const std::string source = m_input.imageFile.empty() ? std::string("the embedded image") : "the file " + m_input.imageFile;
    // An image that could not be loaded is reported with its own reason and ends the check here,
    // because m_input.image then holds nothing worth examining.
    if (!m_input.imageError.empty()) {
        Add("image", {}, EDoctorLevel::Problem, "The OS image cannot be used: " + m_input.imageError + ".",
            "Give --image a readable OS image file that 'lumo-image verify FILE' accepts, or leave --image out to "
            "install the embedded image.");
        return;
    }
    SImageVersion version;
    const ImageFault fault = ExamineImage(m_input.image.data(), m_input.image.size(), &version);
    if (fault != ImageFault::None) {
        Add("image", {}, EDoctorLevel::Problem,
            "The OS image (" + source + ") fails its check: " + ImageFaultStatusText(fault).ToStdString(),
            m_input.imageFile.empty() ? "Rebuild the tool with a valid image, or give --image an image file that "
                                        "'lumo-image verify FILE' accepts."
                                      : "Use an image file that 'lumo-image verify FILE' accepts, or leave --image "
                                        "out to install the embedded image.");
        return;
    }
    // Reached only when the check found no fault, so `version` is filled in and the digest is that
    // of an image a run would accept.
    Add("image", {}, EDoctorLevel::Ok,
        "The OS image a run would install is " + VersionText(version.version, version.build) + ", " + source +
            " (SHA-256 " + ImageSha256(m_input.image) + "); it passes its check.");
}

// Works in three stages: collect devices from the driver and the survey, join them by path, then
// report on each one. Without a driver or a device list there is nothing to report on, so either
// failure is a problem and ends the check. A missing survey costs only the details of the bus, so
// it is a warning and the check goes on.
void CDoctor::CheckInstruments()
{
    if (!m_input.driver) {
        Add("usb", {}, EDoctorLevel::Problem, "USB cannot be used: " + m_input.driverError + ".",
            "Check that the system's USB support works (lsusb lists the devices), then run the doctor again.");
        return;
    }
    std::vector<SListedDevice> listed;
    std::string error;
    if (!ListDevices(*m_input.driver, true, listed, error)) {
        Add("usb", {}, EDoctorLevel::Problem, "The instruments cannot be listed: " + error + ".",
            "Check that the system's USB support works (lsusb lists the devices), then run the doctor again.");
        return;
    }
    std::vector<SSurveyedDevice> surveyed;
    bool surveyWorked = false;
    if (m_input.survey) {
        int32_t code = 0;
        surveyWorked = m_input.survey->Survey(surveyed, code);
        if (!surveyWorked)
            Add("usb", {}, EDoctorLevel::Warning,
                "The USB bus could not be surveyed: " + Brom::USB::Driver::ErrorText(code) + ".");
    } else if (!m_input.emulated) {
        // surveyError completes this sentence, so it has to read as its ending, for example "not
        // surveyed here". Emulated instruments get no warning, as there is no real bus behind
        // them.
        Add("usb", {}, EDoctorLevel::Warning, "The USB bus itself is " + m_input.surveyError + ".");
    }

    // One entry per device: what the bus shows, joined with what the
    // device query and the port's probe found on the same path.
    struct SEntry {
        // Both pointers lead into the vectors `surveyed` and `listed`, which must not change size
        // once entries exist. At least one of the two is set in every entry, and the code below
        // relies on that when it reads `query` after finding `bus` null.
        const SSurveyedDevice* bus = nullptr;
        const SListedDevice* query = nullptr;
    };
    // Surveyed devices come first, then the listed ones the survey did not show. With A and B on
    // the bus and B and C listed, the entries are A with `bus` only, B with both and C with
    // `query` only.
    std::vector<SEntry> entries;
    std::map<std::string, const SListedDevice*> byPath;
    for (const SListedDevice& device : listed)
        byPath[device.path] = &device;
    for (const SSurveyedDevice& device : surveyed) {
        SEntry entry{&device, nullptr};
        // An empty path marks a device without an interface for this tool (see below), so it is
        // not joined even if a listed device has an empty path too.
        if (const auto it = byPath.find(device.path); !device.path.empty() && it != byPath.end()) {
            entry.query = it->second;
            // What stays in the map is what has not been joined yet; without the erase the next
            // loop would add this device a second time.
            byPath.erase(it);
        }
        entries.push_back(entry);
    }
    // Walks the list and not the map, which keeps the devices in the order they were listed
    // instead of sorted by path.
    for (const SListedDevice& device : listed) {
        if (byPath.count(device.path))
            entries.push_back(SEntry{nullptr, &device});
    }

    if (entries.empty()) {
        Add("usb", {}, EDoctorLevel::Problem, "No instrument of the maker (USB vendor id 2b5f) is visible on USB.",
            "Connect the Lumo Q7L with its USB cable and switch it on; if it is connected, try another cable or "
            "port (lsusb must list a device 2b5f:...).");
        return;
    }

    int instruments = 0;
    for (const SEntry& entry : entries) {
        const SSurveyedDevice* bus = entry.bus;
        const SListedDevice* query = entry.query;
        // The port ties all findings of one device together in the output. It falls back from the
        // survey's location to the query's and then to the device path, so that a device without a
        // known location can still be told apart.
        const std::string port = bus ? bus->location : query->info.location.empty() ? query->path : query->info.location;
        if (bus && bus->path.empty()) {
            char id[16];
            // Two 16-bit ids take 9 characters and the terminator, which fits the 16 bytes.
            std::snprintf(id, sizeof id, "%04x:%04x", bus->vendorId, bus->productId);
            Add("usb", port, EDoctorLevel::Warning,
                std::string("A device of the maker (") + id + ") at USB port " + port +
                    " has no interface this tool talks to: not an instrument it can update.");
            continue;
        }
        // Counts devices before the permission check, so an instrument this user may not open
        // counts for the warning about several instruments, while a device skipped above does not.
        ++instruments;

        // What it is and how it is connected.
        std::string text;
        EDoctorLevel level = EDoctorLevel::Ok;
        std::string fix;
        if (query && query->query == Brom::USB::EQueryResult::Queried) {
            // An osVersion of 0xFFFF stands for no known version; it is shown as "unknown",
            // without the build number.
            const Brom::USB::CUSBDeviceInfo& info = query->info;
            text = info.productName + " serial " + (info.serialNumber.empty() ? "(none)" : info.serialNumber) +
                   " at USB port " + port + ", OS " +
                   (info.osVersion == 0xFFFF ? std::string("unknown") : VersionText(info.osVersion, info.osBuild)) +
                   ", " + ModeText(info);
            // Kind 4 is treated as the state an interrupted update leaves behind. It is only a
            // warning, because running the update again is the way out.
            if (info.osKind == 4) {
                level = EDoctorLevel::Warning;
                fix = "An earlier update did not finish: run the update again, it completes it.";
            }
        } else {
            // The level is not raised here: a cause such as a missing permission or another
            // program gets its own finding below.
            text = "An instrument at USB port " + port + " that did not tell who it is";
            if (query && query->error != 0)
                text += " (" + Brom::USB::Driver::ErrorText(query->error) + ")";
        }
        if (bus) {
            text += "; " + SpeedText(bus->speedMbps) + ", " + HubsText(bus->hubs);
            // A speed of 0 or less is unknown and gives no warning. At 12 Mbit/s the speed advice
            // is given and the hubs are not looked at; at 480 Mbit/s the hub test decides, and 3
            // hubs or more give a warning. A finding carries one fix, so advice set here replaces
            // any set above.
            if (bus->speedMbps > 0 && bus->speedMbps < 480) {
                level = EDoctorLevel::Warning;
                fix = "Connect it to a USB 2.0 (or faster) port with a USB 2.0 cable: at this speed the update takes "
                      "far longer.";
            } else if (bus->hubs >= 3) {
                level = std::max(level, EDoctorLevel::Warning);
                fix = "Connect it closer to the computer: an instrument behind several hubs is more often lost while "
                      "it restarts.";
            }
        }
        Add("instrument", port, level, text + ".", fix);

        // Permission on its node, and how it is granted.
        const bool noPermission = (bus && bus->access == ENodeAccess::NoPermission) ||
                                  (query && query->access == EDeviceAccess::NoPermission);
        // Either source is enough, the survey's look at the node or the port's probe, since an
        // entry may have only one of them. A refusal is tested first, so it wins when the two
        // disagree.
        if (noPermission) {
            const std::string node = bus ? bus->node : query->path;
            Add("permission", port, EDoctorLevel::Problem, "This user may not open " + node + ".", PermissionFix());
        } else if (bus && bus->access == ENodeAccess::Granted) {
            const SHostFacts& host = m_input.host;
            std::string how;
            // With several rule files the last one that names a bench group counts. It only
            // affects the wording below, not whether access is reported.
            std::string benchGroup;
            for (const SUdevRuleFile& rule : host.udevRules) {
                if (!rule.benchGroup.empty())
                    benchGroup = rule.benchGroup;
            }
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", bus->nodeMode);
            // Access is already known to be granted; this only finds the likeliest reason. Root
            // comes first because the mode does not hold it back. The other tests ask for the read
            // and write bits together, since an update needs both: mode 0664 fails for everyone (4
            // of 06) but passes for a member of the node's group (060). When neither everyone,
            // group nor owner explains the access, an access list on the node is what remains.
            if (host.root)
                how = "as root";
            else if ((bus->nodeMode & 06) == 06)
                how = std::string("the node is open to everyone (mode ") + mode + ")";
            else if ((bus->nodeMode & 060) == 060 && InGroup(host, bus->nodeGroup))
                how = bus->nodeGroup == benchGroup ? "through the bench group " + bus->nodeGroup + " (the udev rule's)"
                                                   : "through the group " + bus->nodeGroup + ", of which this user is a member";
            else if ((bus->nodeMode & 0600) == 0600 && bus->nodeUid == host.uid)
                how = "this user owns the node";
            else
                how = "through an access list on the node: the user at the seat (the udev rule's uaccess)";
            Add("permission", port, EDoctorLevel::Ok, "This user can open " + bus->node + ": " + how + ".");
        } else if (bus && bus->access == ENodeAccess::Failed) {
            // The open failed for a reason other than permission, so the advice is about the
            // connection and not about rules or groups.
            Add("permission", port, EDoctorLevel::Problem,
                bus->node + " cannot be opened: " + Brom::USB::Driver::ErrorText(bus->accessError) + ".",
                "Unplug the instrument and plug it in again; if that does not help, restart the computer.");
        } else if (query) {
            // The survey has no verdict on the node here, so only the query speaks: it did not
            // report a missing permission, but it cannot tell how access was granted.
            Add("permission", port, EDoctorLevel::Ok, "This user can open the instrument.");
        }
        if (noPermission)
            continue; // who holds it cannot be asked without access

        // Another program, or a kernel driver.
        const EDeviceAccess probe = query ? query->access : EDeviceAccess::NotProbed;
        // The probe tells whether another program keeps the instrument from being opened, while
        // the survey names a program that merely has the node open. The first blocks an update and
        // is a problem; the second alone is a warning.
        const std::string openHolder = bus ? bus->holder : std::string();
        if (probe == EDeviceAccess::HeldByOther) {
            // `query` is not null here, because without it `probe` is NotProbed. The probe's own
            // name for the holder goes before the survey's, and both may be empty when the program
            // belongs to another user.
            const std::string who = !query->holder.empty() ? query->holder : openHolder;
            Add("holder", port, EDoctorLevel::Problem,
                who.empty() ? "Another program holds the instrument (not one this user can see)."
                            : "Another program holds the instrument: " + who + ".",
                who.empty() ? "Close the other program that uses the instrument (another updater, or a program of "
                              "another user), then run the doctor again."
                            : "Close " + who + ", then run the doctor again.");
        } else if (!openHolder.empty()) {
            Add("holder", port, EDoctorLevel::Warning,
                openHolder + " has the instrument's device node open, though it does not hold it now.",
                "If an update cannot open the instrument, close that program.");
        } else if (probe == EDeviceAccess::Usable || bus) {
            // Says so only with evidence: a probe that could use the instrument, or a survey that
            // showed no holder. An entry known from the query alone and not probed gets no holder
            // finding.
            Add("holder", port, EDoctorLevel::Ok, "No other program holds the instrument.");
        }

        // The query's `holder` names a kernel driver only when the probe ended in KernelDriver;
        // otherwise it names a program and must not be used here.
        const std::string driverName = bus && !bus->kernelDriverName.empty() ? bus->kernelDriverName
                                       : query && probe == EDeviceAccess::KernelDriver ? query->holder
                                                                                        : std::string();
        const std::string named = driverName.empty() ? "a kernel driver" : "the kernel driver " + driverName;
        if (probe == EDeviceAccess::KernelDriver) {
            // Linux names an interface by port, configuration and interface number. For port
            // 1-2.4, interface 0 and the driver cdc_acm the advice reads "echo 1-2.4:1.0 | sudo
            // tee /sys/bus/usb/drivers/cdc_acm/unbind". Without a survey the interface number is
            // taken as 0, and without a driver name there is no path to give.
            const std::string unbind = driverName.empty() ? "unbind it from the interface"
                                                          : "unbind it (echo " + port + ":1." +
                                                                std::to_string(bus ? bus->interfaceNumber : 0) +
                                                                " | sudo tee /sys/bus/usb/drivers/" + driverName +
                                                                "/unbind)";
            Add("kernel-driver", port, EDoctorLevel::Problem,
                "The instrument's interface is bound to " + named + ", which cannot be set aside.",
                "Have the system leave the instrument alone: " + unbind + ", or stop that driver from matching it.");
        } else if (bus && bus->kernelDriver == 1) {
            // A driver is bound, but it did not stop the probe, so this is a warning and not a
            // problem. A kernelDriver value other than 0 or 1 gives no finding at all.
            Add("kernel-driver", port, EDoctorLevel::Warning,
                "The instrument's interface is bound to " + named +
                    "; an update sets it aside while it runs and gives it back afterwards.");
        } else if (bus && bus->kernelDriver == 0) {
            Add("kernel-driver", port, EDoctorLevel::Ok, "No kernel driver is bound to the instrument's interface.");
        }
    }
    if (instruments > 1)
        Add("usb", {}, EDoctorLevel::Warning,
            std::to_string(instruments) + " instruments are connected.",
            "Name the one to update with --device SERIAL|PORT in a terminal run; the window takes the first it finds.");
}

// Picks the advice by what is missing: first the rule itself, then membership of a bench group,
// and last a login at the seat. A user who already belongs to every bench group and is still
// refused gets the seat advice.
std::string CDoctor::PermissionFix() const
{
    const SHostFacts& host = m_input.host;
    if (host.udevRules.empty())
        return std::string("Install the udev rule (sudo install -m 644 packaging/") + kRuleFile +
               " /etc/udev/rules.d/, or install the tool's package), then unplug the instrument and plug it in again.";
    for (const SUdevRuleFile& rule : host.udevRules) {
        if (!rule.benchGroup.empty() && !InGroup(host, rule.benchGroup))
            return "Log in at the computer itself (the rule gives the user at the seat access), or join the bench "
                   "group (sudo usermod -aG " +
                   rule.benchGroup + " $USER) and log in again.";
    }
    return "The rule gives access to the user logged in at the seat: log in at the computer itself (not over ssh "
           "or as another user), then unplug the instrument and plug it in again.";
}

void CDoctor::CheckUdevRule()
{
    const SHostFacts& host = m_input.host;
    // Emulated instruments have no device node, so a rule would not matter to them.
    if (!host.hasUdev || m_input.emulated)
        return;
    // Only a warning, since root can still update; when a connected instrument is refused, its
    // permission finding reports the problem.
    if (host.udevRules.empty()) {
        Add("udev-rule", {}, EDoctorLevel::Warning,
            "No udev rule for the maker's instruments is installed: only root can open them.",
            std::string("Install it: sudo install -m 644 packaging/") + kRuleFile +
                " /etc/udev/rules.d/ && sudo udevadm control --reload-rules, then plug the instrument in again.");
        return;
    }
    for (const SUdevRuleFile& rule : host.udevRules) {
        // Becomes the list of who gets access. A rule for both cases with the bench group "lab"
        // gives "the user at the seat and the bench group lab (this user is a member)".
        std::string cases;
        if (rule.seatUser)
            cases = "the user at the seat";
        if (!rule.benchGroup.empty())
            cases += (cases.empty() ? "" : " and ") + std::string("the bench group ") + rule.benchGroup +
                     (InGroup(host, rule.benchGroup) ? " (this user is a member)" : " (this user is not a member)");
        Add("udev-rule", {}, EDoctorLevel::Ok, "The udev rule " + rule.path + " is installed; it gives access to " +
                                                   cases + ".");
    }
}

void CDoctor::CheckWindowsDriver()
{
    // Where udev exists, access depends on the rule, so the driver package is of no concern there.
    if (m_input.host.hasUdev || m_input.emulated || m_input.host.driverPackageChecked)
        return;
    Add("driver-package", {}, EDoctorLevel::Warning,
        "The service bound to the instrument and the tool's driver package are not checked on this platform yet.");
}

void CDoctor::CheckLocks()
{
    const SSleepLockProbe& locks = m_input.locks;
    // When the lock service cannot be reached, the results of the single locks say nothing and are
    // not read. A missing lock is a warning throughout, because an update can run without it as
    // long as the computer stays awake.
    if (!locks.reachable) {
        Add("sleep-lock", {}, EDoctorLevel::Warning,
            "The computer cannot be kept awake during an update: " + locks.error + ".",
            "Set the computer not to sleep (and keep a laptop's lid open) until the update is over.");
        return;
    }
    if (locks.sleep.granted)
        Add("sleep-lock", {}, EDoctorLevel::Ok,
            "The lock against sleep would be granted (" + locks.service + " granted it and it was given back).");
    else
        Add("sleep-lock", {}, EDoctorLevel::Warning, "The lock against sleep is refused: " + locks.sleep.error + ".",
            "Set the computer not to sleep until the update is over.");
    // The lid is judged apart from the sleep lock, so one may be refused while the other is
    // granted. Where the lid switch does not apply, no finding is added.
    if (!locks.lidSwitchApplies)
        return;
    if (locks.lidSwitch.granted)
        Add("lid-lock", {}, EDoctorLevel::Ok,
            "The lock against the lid switch's action would be granted (taken and given back).");
    else
        Add("lid-lock", {}, EDoctorLevel::Warning,
            "The lock against the lid switch's action is refused: " + locks.lidSwitch.error + ".",
            "Keep a laptop's lid open until the update is over.");
}

void CDoctor::CheckVirtualization()
{
    const SHostFacts& host = m_input.host;
    // Has to be asked first: an empty `virtualization` means "none found" only if the check was
    // made.
    if (!host.virtualizationChecked) {
        Add("virtualization", {}, EDoctorLevel::Warning,
            "Whether the tool runs in a virtual machine or a container is not checked on this platform yet.");
    } else if (!host.virtualization.empty()) {
        Add("virtualization", {}, EDoctorLevel::Warning,
            "The tool runs inside " + host.virtualization +
                ": such hosts often lose the instrument when it restarts (it comes back with a new address, and in "
                "update mode with another product id).",
            "Pass the maker's USB devices (vendor id 2b5f) through by vendor id rather than by bus address, or run "
            "the update on the computer itself.");
    } else {
        Add("virtualization", {}, EDoctorLevel::Ok, "No virtual machine or container was found.");
    }
}

// Warnings do not count, so a list with warnings alone gives 0, as does an empty list.
int CDoctor::ExitCode(const std::vector<SDoctorFinding>& findings)
{
    return std::any_of(findings.begin(), findings.end(),
                       [](const SDoctorFinding& f) { return f.level == EDoctorLevel::Problem; })
               ? 1
               : 0;
}

std::string CDoctor::FormatText(const std::vector<SDoctorFinding>& findings)
{
    std::string out;
    int problems = 0;
    int warnings = 0;
    for (const SDoctorFinding& f : findings) {
        char head[64];
        // The head is 25 columns wide (8 + 1 + 15 + 1), and the 25 spaces before "fix:" line up
        // with it. The longest check names used here, such as "virtualization", have 14 letters; a
        // name over 15 would push its text out of line.
        std::snprintf(head, sizeof head, "%-8s %-15s ", DoctorLevelName(f.level), f.check.c_str());
        out += head + (f.port.empty() ? std::string() : "[" + f.port + "] ") + f.text + "\n";
        if (!f.fix.empty())
            out += std::string(25, ' ') + "fix: " + f.fix + "\n";
        problems += f.level == EDoctorLevel::Problem;
        warnings += f.level == EDoctorLevel::Warning;
    }
    // No problems and one warning give "Nothing blocks an update (1 warning)."; two problems and
    // no warnings give "2 problems block an update (0 warnings).".
    out += problems == 0 ? "Nothing blocks an update" : std::to_string(problems) + (problems == 1 ? " problem blocks" : " problems block") + " an update";
    out += " (" + std::to_string(warnings) + (warnings == 1 ? " warning).\n" : " warnings).\n");
    return out;
}

std::string CDoctor::FormatJson(const std::vector<SDoctorFinding>& findings)
{
    using nlohmann::json;
    std::string out;
    int problems = 0;
    int warnings = 0;
    for (const SDoctorFinding& f : findings) {
        json line{{"event", "check"}, {"check", f.check}, {"level", DoctorLevelName(f.level)}, {"text", f.text}};
        // The keys `port` and `fix` are present in every check line, with null for empty, so a
        // reader need not test whether they exist.
        line["port"] = f.port.empty() ? json() : json(f.port);
        line["fix"] = f.fix.empty() ? json() : json(f.fix);
        // The indent of -1 keeps each object on one line, as JSON lines need. File names and
        // program names may hold bytes that are not UTF-8; the replace handler substitutes them,
        // where the default one would throw and lose the whole report.
        out += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        problems += f.level == EDoctorLevel::Problem;
        warnings += f.level == EDoctorLevel::Warning;
    }
    // Takes its code from ExitCode(), so the last line follows the same rule as any other caller
    // of it.
    const json result{{"event", "result"}, {"problems", problems}, {"warnings", warnings}, {"exitCode", ExitCode(findings)}};
    // The result line holds only fixed words and numbers, so the default handling of bad UTF-8 is
    // enough.
    return out + result.dump() + "\n";
}
