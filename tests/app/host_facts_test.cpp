// The host's facts read from a folder that stands for the system's root:
// containers and virtual machines by their marks, and the installed udev
// rules for the maker's instruments with their cases.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/support/host_facts.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Writes one file below root, so a test can lay out a small system tree. Missing folders are made
// first, since an ofstream creates only the file itself. The name in file must be relative: path's
// operator/ drops root when the right side is absolute, so "/etc/x" would reach the real system.
void Put(const fs::path& root, const std::string& file, const std::string& text)
{
    const fs::path path = root / file;
    fs::create_directories(path.parent_path());
    // Binary mode keeps the text byte for byte, NUL bytes included. The unnamed stream closes at
    // the end of the statement, so the content is flushed before the facts are gathered.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(HostFacts, Virtualization_FromTheSystemsMarks)
{
    struct SCase {
        const char* name;
        std::map<std::string, std::string> files;
        const char* expected;
    };
    // The environ text needs its explicit length of 35: 9 characters of PATH=/bin, a NUL, 24 of
    // container=systemd-nspawn and a last NUL. Built from the bare literal, the string would end
    // at the first NUL and lose the container mark.
    const SCase cases[] = {
        {"bare metal", {{"proc/cpuinfo", "flags\t\t: fpu vme sse2\n"}, {"sys/class/dmi/id/sys_vendor", "LENOVO\n"}}, ""},
        {"docker", {{".dockerenv", ""}}, "a container (docker)"},
        {"podman", {{"run/.containerenv", ""}}, "a container (podman)"},
        {"systemd-nspawn", {{"proc/1/environ", std::string("PATH=/bin\0container=systemd-nspawn\0", 35)}},
         "a container (systemd-nspawn)"},
        {"kubernetes", {{"proc/1/cgroup", "0::/kubepods/besteffort/pod1\n"}}, "a container (kubepods)"},
        {"qemu", {{"sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "a virtual machine (QEMU)"},
        {"virtualbox", {{"sys/class/dmi/id/product_name", "VirtualBox\n"}}, "a virtual machine (VirtualBox)"},
        {"hyper-v", {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
                     {"sys/class/dmi/id/product_name", "Virtual Machine\n"}},
         "a virtual machine (Hyper-V)"},
        {"wsl", {{"proc/sys/kernel/osrelease", "5.15.90.1-microsoft-standard-WSL2\n"}}, "a virtual machine (WSL)"},
        {"hypervisor flag", {{"proc/cpuinfo", "flags\t\t: fpu sse2 hypervisor lahf_lm\n"}},
         "a virtual machine (hypervisor flag)"},
    };
    for (const SCase& c : cases) {
        // A new folder for each case, so that one system's marks cannot decide the next case.
        LumoTest::TempDir root("lumo-host");
        for (const auto& [file, text] : c.files)
            Put(root.path, file, text);
        EXPECT_EQ(GatherHostFacts(root.path.string()).virtualization, c.expected) << c.name;
    }
}

// Five rule files go in and one rule is expected back, so each of the other four has to be dropped
// for a reason of its own.
TEST(HostFacts, UdevRules_TheMakersOnly_WithTheirCases_EarlierFolderHidesLater)
{
    LumoTest::TempDir root("lumo-host");
    // Both names are present, and the one expected below is PRETTY_NAME's value without its
    // quotes.
    Put(root.path, "etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // The package's rule, overridden by an edited copy in /etc that adds a
    // bench group.
    Put(root.path, "usr/lib/udev/rules.d/70-lumo-q7l.rules",
        "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"2b5f\", TAG+=\"uaccess\"\n");
    // It has the same file name as the packaged rule, which is what makes it hide that one. The
    // vendor id is written once as 2b5f and once as 2B5F; the bench group stands on the upper-case
    // line alone, so it is found only if case is ignored.
    Put(root.path, "etc/udev/rules.d/70-lumo-q7l.rules",
        "# bench\nSUBSYSTEM==\"usb\", ATTR{idVendor}==\"2b5f\", TAG+=\"uaccess\"\n"
        "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"2B5F\", GROUP=\"lumo-bench\", MODE=\"0660\"\n");
    // Another vendor's rule, and a commented-out one of ours.
    Put(root.path, "usr/lib/udev/rules.d/60-other.rules", "ATTR{idVendor}==\"1234\", TAG+=\"uaccess\"\n");
    Put(root.path, "usr/lib/udev/rules.d/99-old.rules", "# ATTR{idVendor}==\"2b5f\", TAG+=\"uaccess\"\n");
    // The content would match, but the name does not end in .rules.
    Put(root.path, "usr/lib/udev/rules.d/70-lumo-q7l.rules.bak", "ATTR{idVendor}==\"2b5f\", TAG+=\"uaccess\"\n");

    const SHostFacts facts = GatherHostFacts(root.path.string());
    EXPECT_EQ(facts.system, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_TRUE(facts.hasUdev);
    // Stops the test here on a wrong count, because the lines below index the first rule.
    ASSERT_EQ(facts.udevRules.size(), 1u);
    // The path is given as the system itself would name it, without the temporary root in front.
    EXPECT_EQ(facts.udevRules[0].path, "/etc/udev/rules.d/70-lumo-q7l.rules");
    EXPECT_TRUE(facts.udevRules[0].seatUser);
    EXPECT_EQ(facts.udevRules[0].benchGroup, "lumo-bench");
    // Nothing put under the root lists groups, so these do not come from the folder.
    EXPECT_FALSE(facts.groups.empty());
}

// Reads the rule file named by LUMO_UDEV_RULE instead of a text typed here, so an edit to that
// file which loses the seat user's case, or adds a bench group, fails this test.
TEST(HostFacts, ShippedRule_IsFoundAsTheSeatUsersCase)
{
    LumoTest::TempDir root("lumo-host");
    // copy_file does not make folders and throws if the target's folder is missing.
    fs::create_directories(root.path / "usr/lib/udev/rules.d");
    fs::copy_file(LUMO_UDEV_RULE, root.path / "usr/lib/udev/rules.d/70-lumo-q7l.rules");
    const SHostFacts facts = GatherHostFacts(root.path.string());
    ASSERT_EQ(facts.udevRules.size(), 1u);
    EXPECT_TRUE(facts.udevRules[0].seatUser);
    EXPECT_EQ(facts.udevRules[0].benchGroup, "");
}

} // namespace
