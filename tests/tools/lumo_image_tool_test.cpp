// The lumo-image command line, run as a separate process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lumo-image/image_builder.h"
#include "lumo_version.h"

// POSIX leaves this declaration to the program. It passes the test's own environment on to the
// tool.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// exitCode is the tool's own status, 128 plus the signal number if a signal ended it, or -1 if it
// could not be started. The tests expect 0, 1 or 2, so a failed start or a death by signal cannot
// match.
struct SRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs lumo-image with `args`; stdout and stderr go to files so neither pipe
// can fill up and block the tool.
SRun RunTool(const std::vector<std::string>& args, const fs::path& dir)
{
    // Both files lie in the test's folder, so a test that counts or lists its contents has to
    // allow for them.
    const fs::path outPath = dir / "stdout.txt";
    const fs::path errPath = dir / "stderr.txt";
    std::vector<char*> argv;
    std::string tool = LUMO_IMAGE_TOOL;
    argv.push_back(tool.data());
    // The argument array needs writable char pointers, hence the copies. They must outlive the
    // spawn call and must not be changed once their data() has been taken.
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These take effect in the child before the tool starts and leave the test's own output alone.
    // O_TRUNC clears what an earlier run in the same folder wrote, so a short output is not
    // followed by old text.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, with 0 for success. There is no child to wait
    // for in this case.
    if (spawned != 0)
        return {-1, "", "spawn failed"};
    // The output files are read after this wait, when the tool has ended and written all it will
    // write.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool ended by SIGSEGV, signal 11, gives 139 here, which a test expecting 1 or 2 cannot
    // mistake for an orderly refusal.
    SRun run{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", ""};
    std::ifstream out(outPath), err(errPath);
    run.out.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    // A file that cannot be opened gives an empty vector, which the size checks and the
    // comparisons with a built image then reject.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    // Opening truncates, so a shorter image leaves no tail of a longer one. The stream closes on
    // return, before a tool run reads the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a folder of its own, made before it and removed after it. The process id and the
// test name in the folder's name keep test processes running at the same time apart. Run and File
// tie the captured output and the image files to that folder.
class LumoImageTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path()
            / ("lumo-image-test-" + std::to_string(::getpid()) + "-" + info->name());
        // A killed test process leaves its folder behind, and process ids are used again, so old
        // contents are cleared first.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    SRun Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
    fs::path File(const char* name) const { return dir / name; }

    fs::path dir;
};

TEST_F(LumoImageTool, BuildWithoutOptions_WritesTheReferenceImage)
{
    const SRun run = Run({"build", "-o", File("x.bin").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<uint8_t> bytes = ReadBytes(File("x.bin"));
    EXPECT_EQ(bytes.size(), 659848u);
    EXPECT_EQ(bytes, LumoImage::BuildImage());
    // x.bin, stdout.txt and stderr.txt make three; a fourth entry would be something the build
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3) << "x.bin and the outputs only";
}

TEST_F(LumoImageTool, BuildTwiceWithSameOptions_SameBytes)
{
    // 0x71 is 113, which verify shows as v1.13 further down, so this also covers numbers given in
    // hexadecimal.
    const std::vector<std::string> options = {"--version", "0x71", "--build", "5", "--size", "300000",
                                              "--bin-files", "3", "--seed", "12345"};
    auto first = options, second = options;
    first.insert(first.begin(), "build");
    first.insert(first.end(), {"-o", File("a.bin").string()});
    second.insert(second.begin(), "build");
    second.insert(second.end(), {"-o", File("b.bin").string()});
    ASSERT_EQ(Run(first).exitCode, 0);
    ASSERT_EQ(Run(second).exitCode, 0);
    const auto a = ReadBytes(File("a.bin"));
    EXPECT_EQ(a.size(), 300000u);
    EXPECT_EQ(a, ReadBytes(File("b.bin")));

    const SRun verify = Run({"verify", File("a.bin").string()});
    EXPECT_EQ(verify.exitCode, 0);
    EXPECT_EQ(verify.out, "v1.13, build 5\n");
}

TEST_F(LumoImageTool, VerifyReferenceImage_PrintsV112AndExits0)
{
    WriteBytes(File("x.bin"), LumoImage::BuildImage());
    const SRun run = Run({"verify", File("x.bin").string()});
    EXPECT_EQ(run.exitCode, 0);
    // The reference image, version 112 with build 182, is reported by version alone, whereas the
    // version 113 image in the test above also has its build printed.
    EXPECT_EQ(run.out, "v1.12\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(LumoImageTool, VerifyDamagedImage_PrintsStatusAndMessageAndExits1)
{
    struct SCase {
        const char* name;
        size_t at;     // byte to change, or the length to cut to
        bool cut;
        const char* out;
    };
    // The expected output is compared whole, so wording, line order and the last newline count.
    // Byte 3 is the low byte of entry 0's offset, which turns from 0x20 into 0x30. Byte 200 of the
    // header lies among the unused records, which the header checksum covers too. Position 0x40000
    // falls inside the CODE section of BIN file 0, which runs from 0xEF4 almost to 0x720B2.
    const SCase cases[] = {
        {"empty file", 0, true,
         "ERROR: Resource CAB-file does not validate.\nERROR: Resource CAB-file does note validate.\n"},
        {"table only", 32, true, "ERROR: Resource CAB-file parse error.\nERROR: Resource CAB-file parse error.\n"},
        {"entry 0 offset", 3, false,
         "ERROR: Resource CAB-file does not validate.\nERROR: Resource CAB-file does note validate.\n"},
        {"header byte", 0x20 + 200, false,
         "ERROR: OS BinFile seems broken. Checksum does not match.\n"
         "ERROR: OS BinFile seems broken. Checksum does not match.\n"},
        {"CODE byte", 0x40000, false,
         "ERROR: OS BinFile seems broken. Checksum does not match.\n"
         "ERROR: OS BinFile seems broken. Checksum does not match.\n"},
    };
    for (const SCase& c : cases) {
        std::vector<uint8_t> image = LumoImage::BuildImage();
        // Flipping one bit is sure to change the byte, whatever the builder put there.
        if (c.cut)
            image.resize(c.at);
        else
            image[c.at] ^= 0x10;
        WriteBytes(File("bad.bin"), image);
        const SRun run = Run({"verify", File("bad.bin").string()});
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
    }
}

TEST_F(LumoImageTool, UnreadableFileOrBadUsage_Exits2)
{
    // Exit status 2 stands for bad arguments, an input that cannot be read or an output that
    // cannot be written; 1 is for an image that was read and found bad. 65536 is one more than a
    // 16-bit version can hold, and 100 bytes are too few for even one BIN file header of 724.
    const std::vector<std::vector<std::string>> cases = {
        {"verify", File("missing.bin").string()},
        {"verify", dir.string()},
        {"info", File("missing.bin").string()},
        {},
        {"verify"},
        {"verify", "a", "b"},
        {"--version", "x"},
        {"frobnicate", "x"},
        {"build"},
        {"build", "-o"},
        {"build", "--size", "12x", "-o", File("y.bin").string()},
        {"build", "--version", "65536", "-o", File("y.bin").string()},
        {"build", "--bin-files", "5", "-o", File("y.bin").string()},
        {"build", "--size", "100", "-o", File("y.bin").string()},
        {"build", "--colour", "red", "-o", File("y.bin").string()},
        {"build", "-o", (dir / "no-such-dir" / "y.bin").string()},
        {"build", "-o", dir.string()},
        {"verify", "--bogus"},
        {"help", "frobnicate"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        const SRun run = Run(args);
        EXPECT_EQ(run.exitCode, 2) << line;
        EXPECT_FALSE(run.err.empty()) << line;
        EXPECT_EQ(run.out, "") << line;
    }
    // The refused builds that named y.bin must not have left even a partial file.
    EXPECT_FALSE(fs::exists(File("y.bin")));
}

TEST_F(LumoImageTool, HelpAndVersion_GoToStdoutAndExit0)
{
    // The man page is made from these two outputs: help2man reads the
    // synopsis from the "Usage:"/"or:" lines and the version from --version.
    const SRun help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: lumo-image build ")) << help.out;
    EXPECT_NE(help.out.find("\n  or:  lumo-image verify FILE\n"), std::string::npos) << help.out;
    const SRun version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // LUMO_VERSION is a string literal joined to its neighbours at compile time, so the tool and
    // this test must be built with the same value.
    EXPECT_EQ(version.out, "lumo-image " LUMO_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(LumoImageTool, CommandHelp_PrintsThatCommandsUsageAndExits0)
{
    for (const std::string command : {"build", "info", "verify"}) {
        // The first element spells out its type because the type of the list is deduced from it;
        // the bare braces after it cannot supply one.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{command, "--help"}, {command, "-h"}, {"help", command}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const SRun run = Run(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(run.out.starts_with("Usage: lumo-image " + command + " ")) << run.out;
            EXPECT_NE(run.out.find("Exit status:"), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
    // Help anywhere among build's options, before a missing -o is noticed.
    const SRun build = Run({"build", "--version", "120", "--help"});
    EXPECT_EQ(build.exitCode, 0);
    EXPECT_NE(build.out.find("--bin-files N"), std::string::npos) << build.out;
    EXPECT_FALSE(fs::exists(File("--help")));
}

// What `build -o PATH` does to each kind of file at PATH: a new or regular
// file is replaced whole (keeping the old one's permissions), a link is
// followed and the file it names replaced; anything else is refused and
// left as it was. Nothing is left beside the target.
TEST_F(LumoImageTool, BuildOutput_ReplacesOnlyNewOrRegularFiles_FollowsLinks)
{
    const std::vector<uint8_t> image = LumoImage::BuildImage();
    enum class EKind { New, Regular, LinkToRegular, LinkChain, DanglingLink, Fifo, Directory, LinkToDevice };
    const struct {
        const char* name;
        EKind kind;
        bool written;
    } cases[] = {
        {"new file", EKind::New, true},
        {"regular file", EKind::Regular, true},
        {"link to a regular file", EKind::LinkToRegular, true},
        {"relative links in two folders", EKind::LinkChain, true},
        {"link to a file not there yet", EKind::DanglingLink, true},
        {"FIFO", EKind::Fifo, false},
        {"directory", EKind::Directory, false},
        {"link to a device node", EKind::LinkToDevice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the name out.bin, so each starts from an emptied folder. sub gives the
        // links a second folder to lead into.
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        const fs::path out = File("out.bin");
        fs::path target = out; // where the bytes must land
        switch (c.kind) {
        case EKind::New:
            break;
        case EKind::Regular:
            WriteBytes(out, {1, 2, 3});
            // These are permissions 0640, unlike the 0644 a new file gets under the common umask
            // 022, so a replacement that lost the old ones shows up.
            fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            break;
        case EKind::LinkToRegular:
            target = dir / "sub" / "real.bin";
            WriteBytes(target, {1, 2, 3});
            fs::create_symlink(target, out);
            break;
        case EKind::LinkChain:
            // out.bin -> sub/hop -> real.bin, each relative to its own folder.
            target = dir / "sub" / "real.bin";
            WriteBytes(target, {1, 2, 3});
            fs::create_symlink("real.bin", dir / "sub" / "hop");
            fs::create_symlink("sub/hop", out);
            break;
        case EKind::DanglingLink:
            target = dir / "sub" / "later.bin";
            // The link is there but its target is not: the tool must create sub/later.bin and keep
            // the link.
            fs::create_symlink(target, out);
            break;
        case EKind::Fifo:
            // Opening a FIFO for writing normally waits for a reader, and there is none here. A
            // tool that opened the path before looking at its type would hang this test.
            ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
            break;
        case EKind::Directory:
            fs::create_directory(out);
            break;
        case EKind::LinkToDevice:
            fs::create_symlink("/dev/null", out);
            // This target lies outside the test's folder and has no contents to compare, so the
            // check after the run is that it still has the same file type.
            target = "/dev/null";
            break;
        }
        // Taken before the run, following links. A missing target yields the type not_found and no
        // exception; the type is compared later for the refused kinds only, the permissions for
        // the plain regular file only.
        const auto before = fs::status(target).type();
        const auto permissions = fs::status(target).permissions();

        const SRun run = Run({"build", "-o", out.string()});
        if (c.written) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            // Reading through out follows the links, while symlink_status below does not: the new
            // bytes must be reachable by the given path, and the target must be a regular file
            // itself and not one more link.
            EXPECT_EQ(ReadBytes(out), image);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            if (c.kind == EKind::Regular) {
                EXPECT_EQ(fs::status(target).permissions(), permissions);
            }
            if (target != out) {
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out))) << "the link itself was replaced";
            }
        } else {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
            EXPECT_EQ(fs::status(target).type(), before) << "the file was replaced";
        }
        // Only the files the case made.
        size_t entries = 0;
        // Recursive, because a build through a link may leave something in sub, beside the real
        // target, and not beside out.bin.
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "out.bin" || name == "sub" || name == "real.bin" || name == "hop" ||
                        name == "later.bin" || name == "stdout.txt" || name == "stderr.txt")
                << entry.path();
            ++entries;
        }
        // stdout.txt and stderr.txt are there after a run, so a count of zero would mean that the
        // loop above had checked nothing.
        EXPECT_GT(entries, 0u);
    }
}

TEST_F(LumoImageTool, InfoReferenceImage_ListsEntriesHeadersSectionsAndChecks)
{
    WriteBytes(File("x.bin"), LumoImage::BuildImage());
    const SRun run = Run({"info", File("x.bin").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Each text may stand anywhere in the output; order is not checked. The section offsets count
    // from the BIN file's start: 0x2D4 is the 724-byte header, and 0xED4 adds the 0x800 and 0x400
    // bytes of SRA0 and SRA1. Version 30 shows as v0.30, so the last two digits are the minor
    // number.
    const char* expected[] = {
        "container: 659848 bytes, table valid",
        "entry 0: offset 0x00000020 size 0x00072092 (467090 bytes) in use",
        "entry 1: offset 0x000720B2 size 0x0002F0D6 (192726 bytes) in use",
        "entry 2: offset 0x00000000 size 0x00000000 (0 bytes) unused",
        "bin file 0: version 112 (v1.12), build 182, format 1, 3 section(s)",
        "bin file 1: version 30 (v0.30), build 36, format 1, 3 section(s)",
        "section 0 \"SRA0\" address 0x20000000 offset 0x000002D4 size 0x00000800",
        "section 2 \"CODE\" address 0x30000400 offset 0x00000ED4",
        "start-up check: passes, v1.12",
    };
    for (const char* line : expected)
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n---\n" << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
}

TEST_F(LumoImageTool, InfoDamagedImage_NamesTheFailingSectionAndExits1)
{
    std::vector<uint8_t> image = LumoImage::BuildImage();
    image[0x20 + 724 + 5] ^= 0x01; // a byte of SRA0 in BIN file 0
    image[0x720B2 + 2] = 2;        // BIN file 1's format version
    // Neither edit calls for a resealed header: section data has its own checksum, and the format
    // version at byte 2 lies before the summed range, which starts at byte 8. The tool has to go
    // on after the first fault to report both.
    WriteBytes(File("bad.bin"), image);
    const SRun run = Run({"info", File("bad.bin").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("section 0 \"SRA0\" address 0x20000000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("section checksum does not match (section 0)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("format version is not 1"), std::string::npos) << run.out;
    // The start-up check gives one general message for the image, while the texts looked for above
    // name the particular faults.
    EXPECT_NE(run.out.find("start-up check: fails, ERROR: OS BinFile seems broken. Checksum does not match."),
              std::string::npos)
        << run.out;
}

TEST_F(LumoImageTool, InfoOnGarbage_DoesNotCrash)
{
    // The filling follows a fixed formula, so a failure here repeats exactly.
    std::vector<uint8_t> garbage(5000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    // Entry 0 at 0x20 reaching past the end (and over entry 1), entry 1
    // inside with a header of garbage and 200 sections.
    const uint8_t table[32] = {0, 0, 0, 0x20, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0, 0x03, 0x00,
                               0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // Entry 0 claims 0x2000 = 8192 bytes of a 5000-byte file. Entry 1 covers 0x1000 to 0x1300, or
    // 4096 to 4864, which is inside and long enough for a header. Entry 2 has offset 0xFFFFFFFF
    // and size 1, whose sum wraps to 0 in 32 bits and would slip past an end check done in that
    // width.
    std::copy(std::begin(table), std::end(table), garbage.begin());
    // 200 records would need 20 + 200 * 44 = 8820 bytes, while the entry has 768 and the header
    // has room for 16 records. A reader that went by the count alone would run off the data.
    garbage[0x1000 + 19] = 200; // section count
    WriteBytes(File("g.bin"), garbage);
    const SRun run = Run({"info", File("g.bin").string()});
    // A crash would show here as 128 plus the signal number. The text for BIN file 1 then proves
    // that the tool went on to that entry after the bad entry 0.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.out.find("bin file 1:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("start-up check: fails"), std::string::npos) << run.out;
}

} // namespace
