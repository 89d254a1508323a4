// Who holds a device node, found in a process table laid out as /proc is:
// <pid>/comm and <pid>/fd/<n>, each descriptor a link whose text is the
// path of the open file.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "usb/driver/libusb/node_holder.h"

namespace {
// stat() calls this binary makes on a descriptor link of a process table
// (".../fd/<n>"): following such a link reaches the open file itself, which
// may sit on a network mount that no longer answers.
std::atomic<int> g_descriptorStats{0};
} // namespace

extern "C" int stat(const char* path, struct stat* buf)
{
    using StatFn = int (*)(const char*, struct stat*);
    static const auto real = reinterpret_cast<StatFn>(dlsym(RTLD_NEXT, "stat"));
    // Declared nonnull by the C library: a null path is the caller's fault.
    const std::string text(path);
    const size_t fd = text.rfind("/fd/");
    if (fd != std::string::npos && text.find('/', fd + 4) == std::string::npos)
        ++g_descriptorStats;
    return real(path, buf);
}

namespace Brom::USB::Driver {
namespace {

namespace fs = std::filesystem;

/// A process table of its own, and a device node to look for.
class NodeHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        fs::create_directories(dir.path / "dev/bus/usb/001");
        node = (dir.path / "dev/bus/usb/001/002").string();
        std::ofstream(node).put('\0');
        g_descriptorStats = 0;
    }

    /// Process `pid` named `name` (none: no comm file) with descriptors
    /// whose links read as `targets`.
    void Process(int pid, const char* name, const std::vector<std::string>& targets)
    {
        const fs::path process = dir.path / "proc" / std::to_string(pid);
        fs::create_directories(process / "fd");
        if (name)
            std::ofstream(process / "comm") << name << "\n";
        int n = 0;
        for (const std::string& target : targets)
            fs::create_symlink(target, process / "fd" / std::to_string(n++));
    }

    std::string Find(pid_t self = 1) { return FindNodeHolder(node, self, (dir.path / "proc").string()); }

    LumoTest::TempDir dir{"lumo-node-holder"};
    std::string node;
};

TEST_F(NodeHolder, FoundByTheLinkTextOfADescriptor_WithoutFollowingAnyLink)
{
    Process(100, "editor", {"/dev/null", "/net/hung/share/file"});
    Process(200, "lumo-holder", {"/dev/null", node});
    EXPECT_EQ(Find(), "lumo-holder (process 200)");
    EXPECT_EQ(g_descriptorStats.load(), 0) << "a descriptor of another process was followed";
}

TEST_F(NodeHolder, TheNodeReachedThroughALink_IsFoundByWhatItLeadsTo)
{
    const fs::path alias = dir.path / "instrument";
    fs::create_symlink(node, alias);
    Process(300, "holder", {node});
    EXPECT_EQ(FindNodeHolder(alias.string(), 1, (dir.path / "proc").string()), "holder (process 300)");
}

struct SNoHolderCase {
    const char* what;
    int pid;
    std::vector<std::string> suffixes; // appended to the node's path
};

TEST_F(NodeHolder, NobodyElseHoldsTheNode_Empty)
{
    const SNoHolderCase cases[] = {
        {"only this process", 1, {""}},
        {"another node of the bus", 7, {"x"}},
        {"a node that was deleted and made again", 8, {" (deleted)"}},
    };
    for (const SNoHolderCase& c : cases) {
        std::vector<std::string> targets;
        for (const std::string& suffix : c.suffixes)
            targets.push_back(node + suffix);
        Process(c.pid, "other", targets);
        EXPECT_EQ(Find(), "") << c.what;
        fs::remove_all(dir.path / "proc");
    }
    EXPECT_EQ(FindNodeHolder("", 1, (dir.path / "proc").string()), "");
}

TEST_F(NodeHolder, ANameThatIsNotPrintable_IsCleaned_AndAMissingOneIsAQuestionMark)
{
    Process(400, "bad\x01name", {node});
    EXPECT_EQ(Find(), "bad?name (process 400)");
    fs::remove_all(dir.path / "proc");
    Process(401, nullptr, {node});
    EXPECT_EQ(Find(), "? (process 401)");
}

} // namespace
} // namespace Brom::USB::Driver
