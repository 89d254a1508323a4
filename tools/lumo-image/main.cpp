// lumo-image: builds, inspects and verifies OS image files.
//
//   lumo-image build [options] -o FILE   write a synthetic image
//   lumo-image info FILE                 entries, headers, sections, checks
//   lumo-image verify FILE               the start-up check, as the window shows it
//   lumo-image COMMAND --help            the usage of one command
//
// Exit status: 0 success / valid image, 1 invalid image, 2 unreadable or
// unwritable file, or wrong usage.
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console_progress.h"
#include "engine/format_version.h"
#include "engine/image_check.h"
#include "engine/image_file.h"
#include "file/user_file.h"
#include "image_report.h"
#include "lumo-image/image_builder.h"
#include "lumo_version.h"

namespace {

// Wrong usage shares status 2 with file trouble, so a script can take 1 to mean that an image was
// read and found invalid.
constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitTrouble = 2;

// Each command has a synopsis and a text, which both Usage and CommandHelp put together, so an
// edit here shows in both. The defaults in brackets repeat those of SBuildOptions and must be kept
// in step by hand.
const char kBuildSynopsis[] = "lumo-image build [options] -o FILE";
const char kBuildText[] =
    "lumo-image build writes a synthetic OS image to FILE, atomically: a new\n"
    "file beside it, renamed over it. A symbolic link is followed and the file\n"
    "it points to replaced. Only a new or regular file is written: a device,\n"
    "FIFO or directory is refused.\n"
    "\n"
    "build options (numbers decimal or 0x hex; defaults give the reference image):\n"
    "  -o FILE         the file to write (required)\n"
    "  --version N     version of BIN file 0, times 100 (112)\n"
    "  --build N       build of BIN file 0 (182)\n"
    "  --size N        total image size in bytes (659848)\n"
    "  --bin-files N   number of BIN files, 1 to 4 (2)\n"
    "  --sra0-size N   stored bytes of section SRA0 (2048)\n"
    "  --sra1-size N   stored bytes of section SRA1 (1024)\n"
    "  --seed N        seed of the pseudo-random contents\n";

const char kInfoSynopsis[] = "lumo-image info FILE";
const char kInfoText[] = "lumo-image info lists the entries, BIN file headers and sections of the OS\n"
                         "image FILE and the result of each check.\n";

const char kVerifySynopsis[] = "lumo-image verify FILE";
const char kVerifyText[] =
    "lumo-image verify runs the start-up check of lumo-update on the OS image\n"
    "FILE and prints what the window would show: the image's OS version, or the\n"
    "check's error texts. lumo-update --image FILE takes exactly the files this\n"
    "accepts.\n";

const char kLimits[] =
    "FILE (info, verify) must be a regular file of at most 64 MiB, the largest\n"
    "OS image lumo-update takes; anything else is refused unread.\n";

const char kExitStatus[] = "Exit status: 0 ok / valid, 1 invalid image, 2 unreadable file or wrong usage.\n";

std::string Usage()
{
    return std::string("Usage: ") + kBuildSynopsis + "\n  or:  " + kInfoSynopsis + "\n  or:  " + kVerifySynopsis +
           "\n"
           "  or:  lumo-image COMMAND --help\n"
           "  or:  lumo-image --version\n"
           "\n" +
           kBuildText + "\n" + kInfoText + "\n" + kVerifyText + "\n" + kLimits + "\n" + kExitStatus;
}

// Prints the problem, if there is one, and the full usage to stderr. It returns the exit status so
// that callers can end with "return Usage(...)"; null prints the usage alone.
int Usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "lumo-image: %s\n", problem);
    std::fputs(Usage().c_str(), stderr);
    return kExitTrouble;
}

// The usage of one command, on stdout.
int CommandHelp(std::string_view command)
{
    // Any name other than "build" and "info" gets the text of verify, so callers must pass one of
    // the three commands.
    const bool build = command == "build";
    const char* synopsis = build ? kBuildSynopsis : command == "info" ? kInfoSynopsis : kVerifySynopsis;
    const char* text = build ? kBuildText : command == "info" ? kInfoText : kVerifyText;
    std::printf("Usage: %s\n\n%s\n", synopsis, text);
    // The limits concern files that are read, so the help of build leaves them out.
    if (!build)
        std::printf("%s\n", kLimits);
    std::fputs(kExitStatus, stdout);
    return kExitOk;
}

bool IsHelp(std::string_view arg)
{
    return arg == "--help" || arg == "-h";
}

// A number in decimal or with a 0x prefix, within [0, max].
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max)
{
    int base = 10;
    // The prefix counts only with a digit position after it. "0x10" is read as 16, while a bare
    // "0x" stays decimal, stops at the x and is refused. A leading zero does not mean octal: "010"
    // is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so "12k" fails, as do signs, spaces and values too big for
    // 64 bits. The range is tested last, on a value known to have been parsed.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// Reads the image file as lumo-update --image does; the verdict is the
// one both programs give. An unreadable file's reason goes to stderr.
std::optional<SImageFile> ReadImage(const char* path)
{
    SImageFile file = ReadImageFile(path);
    // Only an unreadable file ends here. An invalid image is still returned, because Info and
    // Verify have to describe it.
    if (file.verdict == EImageFileVerdict::Unreadable) {
        std::fprintf(stderr, "lumo-image: %s\n", file.error.c_str());
        return std::nullopt;
    }
    return file;
}

// Takes the arguments after the word "build", so index 0 is the first option. Options may come in
// any order, and a repeated one overrides the earlier value. The output is touched only once the
// complete image is in memory.
int Build(int argc, char** argv)
{
    LumoImage::SBuildOptions options;
    std::string output;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Looked for only where an option may stand: in "-o --help" the second word is taken as
        // the file name.
        if (IsHelp(arg))
            return CommandHelp("build");
        if (arg == "-o") {
            if (i + 1 >= argc)
                return Usage("-o needs a file name");
            output = argv[++i];
            continue;
        }
        struct SNumberOption {
            const char* name;
            uint64_t max;
        };
        // Each maximum matches what the option's field can hold, or is stricter, so the casts
        // below lose nothing. A new option needs a row here and a branch below; without the branch
        // its value would end up in the seed.
        static const SNumberOption kOptions[] = {
            {"--version", 0xFFFF},   {"--build", 0xFFFF},          {"--size", 0xFFFFFFFF},
            {"--bin-files", 4},      {"--sra0-size", 0xFFFFFFFF},  {"--sra1-size", 0xFFFFFFFF},
            {"--seed", std::numeric_limits<uint64_t>::max()},
        };
        const SNumberOption* option = nullptr;
        for (const SNumberOption& o : kOptions)
            if (arg == o.name)
                option = &o;
        if (!option)
            return Usage(("unknown build option " + std::string(arg)).c_str());
        if (i + 1 >= argc)
            return Usage((std::string(arg) + " needs a value").c_str());
        // Moves i on to the value, which is why the message below can print argv[i], while arg
        // still names the option.
        const std::optional<uint64_t> value = ParseNumber(argv[++i], option->max);
        if (!value)
            return Usage(("bad value for " + std::string(arg) + ": " + argv[i]).c_str());
        const std::string_view name = option->name;
        if (name == "--version")
            options.version = static_cast<uint16_t>(*value);
        else if (name == "--build")
            options.build = static_cast<uint16_t>(*value);
        else if (name == "--size")
            options.totalSize = static_cast<uint32_t>(*value);
        else if (name == "--bin-files")
            options.binFiles = static_cast<unsigned>(*value);
        else if (name == "--sra0-size")
            options.sra0Size = static_cast<uint32_t>(*value);
        else if (name == "--sra1-size")
            options.sra1Size = static_cast<uint32_t>(*value);
        else
            options.seed = *value;
    }
    // Catches both a missing -o and one with an empty name.
    if (output.empty())
        return Usage("build needs -o FILE");

    std::vector<uint8_t> image;
    try {
        // ParseNumber checks each value by itself; BuildImage checks how they fit together.
        // "--bin-files 5" is refused above, but 0 gets this far and is thrown out here. Such
        // errors print one line without the usage, and an existing output file stays as it was.
        image = LumoImage::BuildImage(options);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "lumo-image: %s\n", e.what());
        return kExitTrouble;
    }
    std::string error;
    if (!Lumo::File::ReplaceFile(output, image, error)) {
        std::fprintf(stderr, "lumo-image: cannot write %s: %s\n", output.c_str(), error.c_str());
        return kExitTrouble;
    }
    return kExitOk;
}

int Info(const char* path)
{
    const auto file = ReadImage(path);
    if (!file)
        return kExitTrouble;
    // The result is not used: the exit status comes from the verdict of ReadImage, the same one
    // Verify goes by, so both commands agree about a file.
    WriteImageReport(stdout, file->bytes.data(), file->bytes.size());
    return file->verdict == EImageFileVerdict::Valid ? kExitOk : kExitInvalid;
}

int Verify(const char* path)
{
    const auto file = ReadImage(path);
    if (!file)
        return kExitTrouble;
    // What the window shows for this image at start-up.
    CConsoleProgress progress(stdout);
    // A failure prints two lines, the status and then the message; a valid image prints one line
    // with its version. Both go to stdout, as they are the result of the command and not an error
    // of the tool.
    if (file->verdict != EImageFileVerdict::Valid) {
        progress.ShowStatus(ImageFaultStatusText(file->fault));
        progress.ShowMessage(ImageFaultMessageText(file->fault));
        return kExitInvalid;
    }
    progress.ShowVersion(FormatVersion(file->version.version, file->version.build));
    return kExitOk;
}

} // namespace

// Picks the command from the first argument and the number of arguments. Commands that do work
// leave their status for the flush at the end, while the help and version branches and wrong usage
// return directly.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage(nullptr);
    const std::string_view command = argv[1];
    int status = kExitTrouble;
    // The pointer and the count move on by two together, past the program name and the command.
    // Build checks its own arguments, so unlike the other commands it has no fixed count here.
    if (command == "build")
        status = Build(argc - 2, argv + 2);
    else if ((command == "info" || command == "verify") && argc == 3 && IsHelp(argv[2]))
        return CommandHelp(command);
    else if ((command == "info" || command == "verify") && argc == 3)
        status = command == "info" ? Info(argv[2]) : Verify(argv[2]);
    else if (command == "help" && argc == 3 && (std::string_view(argv[2]) == "build" ||
                                                 std::string_view(argv[2]) == "info" ||
                                                 std::string_view(argv[2]) == "verify")) {
        return CommandHelp(argv[2]);
    } else if ((command == "-h" || command == "--help" || command == "help") && argc == 2) {
        std::fputs(Usage().c_str(), stdout);
        return kExitOk;
    } else if (command == "--version" && argc == 2) {
        // LUMO_VERSION must be a string literal, since it is joined to its neighbours at compile
        // time.
        std::fputs("lumo-image " LUMO_VERSION "\n", stdout);
        return kExitOk;
    } else
        return Usage(("unknown command or wrong arguments: " + std::string(command)).c_str());
    // Output to stdout may still be buffered, and a full disk or other write error may show only
    // now. Without this check a cut-off report could end with status 0; with it, a failed flush
    // overrides the command's own status.
    if (std::fflush(stdout) != 0)
        return kExitTrouble;
    return status;
}
