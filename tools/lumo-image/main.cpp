// lumo-image: builds, inspects and verifies OS image files.
//
//   lumo-image build [options] -o FILE   write a synthetic image
//   lumo-image info FILE                 entries, headers, sections, checks
//   lumo-image verify FILE               the start-up check, as the window shows it
//
// Exit status: 0 success / valid image, 1 invalid image, 2 unreadable or
// unwritable file, or wrong usage.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console_progress.h"
#include "engine/image_check.h"
#include "image_report.h"
#include "lumo-image/image_builder.h"
#include "lumo_version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitTrouble = 2;

const char kUsage[] =
    "Usage: lumo-image build [options] -o FILE\n"
    "  or:  lumo-image info FILE\n"
    "  or:  lumo-image verify FILE\n"
    "  or:  lumo-image --version\n"
    "\n"
    "build options (numbers decimal or 0x hex; defaults give the reference image):\n"
    "  --version N     version of BIN file 0, times 100 (112)\n"
    "  --build N       build of BIN file 0 (182)\n"
    "  --size N        total image size in bytes (659848)\n"
    "  --bin-files N   number of BIN files, 1 to 4 (2)\n"
    "  --sra0-size N   stored bytes of section SRA0 (2048)\n"
    "  --sra1-size N   stored bytes of section SRA1 (1024)\n"
    "  --seed N        seed of the pseudo-random contents\n"
    "\n"
    "Exit status: 0 ok / valid, 1 invalid image, 2 unreadable file or wrong usage.\n";

int Usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "lumo-image: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitTrouble;
}

// A number in decimal or with a 0x prefix, within [0, max].
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// Reads a whole regular file. On failure prints why and returns nullopt.
std::optional<std::vector<uint8_t>> ReadFile(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "lumo-image: cannot open %s: %s\n", path, std::strerror(errno));
        return std::nullopt;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(stderr, "lumo-image: %s is not a regular file\n", path);
        std::fclose(f);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk)
            break;
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "lumo-image: cannot read %s\n", path);
        return std::nullopt;
    }
    return bytes;
}

// Writes through a temporary file beside the target, so a failed build never
// leaves a half-written image under the target's name.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "lumo-image: cannot create %s: %s\n", temp.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "lumo-image: cannot write %s\n", temp.c_str());
        std::remove(temp.c_str());
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::fprintf(stderr, "lumo-image: cannot rename %s to %s: %s\n", temp.c_str(), path.c_str(),
                     ec.message().c_str());
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

int Build(int argc, char** argv)
{
    LumoImage::SBuildOptions options;
    std::string output;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
    if (output.empty())
        return Usage("build needs -o FILE");

    std::vector<uint8_t> image;
    try {
        image = LumoImage::BuildImage(options);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "lumo-image: %s\n", e.what());
        return kExitTrouble;
    }
    return WriteFile(output, image) ? kExitOk : kExitTrouble;
}

int Info(const char* path)
{
    const auto bytes = ReadFile(path);
    if (!bytes)
        return kExitTrouble;
    return WriteImageReport(stdout, bytes->data(), bytes->size()) ? kExitOk : kExitInvalid;
}

int Verify(const char* path)
{
    const auto bytes = ReadFile(path);
    if (!bytes)
        return kExitTrouble;
    CConsoleProgress progress(stdout);
    SImageVersion version;
    return CheckImage(bytes->data(), bytes->size(), progress, version) ? kExitOk : kExitInvalid;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage(nullptr);
    const std::string_view command = argv[1];
    int status = kExitTrouble;
    if (command == "build")
        status = Build(argc - 2, argv + 2);
    else if ((command == "info" || command == "verify") && argc == 3)
        status = command == "info" ? Info(argv[2]) : Verify(argv[2]);
    else if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    } else if (command == "--version" && argc == 2) {
        std::fputs("lumo-image " LUMO_VERSION "\n", stdout);
        return kExitOk;
    } else
        return Usage(("unknown command or wrong arguments: " + std::string(command)).c_str());
    if (std::fflush(stdout) != 0)
        return kExitTrouble;
    return status;
}
