/*
 * Reads whole files into memory and replaces whole files, turning away paths that lead to
 * something other than a regular file. A replacement follows links to the final file, writes a new
 * file beside it and renames that over the old one, so a failure before the rename leaves the old
 * content in place. CanReplaceFile runs the same link and type checks as ReplaceFile but writes
 * nothing. Failures come back as false or null with a reason in the error argument.
 */
#include "file/user_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <random>
#include <sys/stat.h>

// Windows has no FIFOs or device nodes a path names the way POSIX does, and
// links are rare; the same rules hold through std::filesystem.
namespace Lumo::File {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

std::string KindOf(fs::file_type type)
{
    switch (type) {
    case fs::file_type::directory:
        return "a directory";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
        return "a device";
    case fs::file_type::socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

std::string NotRegularText(fs::file_type type)
{
    return "not a regular file (it is " + KindOf(type) + ")";
}

// Whole multiples of a MiB are shortened: 5242880 gives "5 MiB", while 1500 stays "1500 bytes".
std::string SizeText(uint64_t bytes)
{
    if (bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool CheckTarget(const fs::path& target, std::string& error)
{
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    // Tested before ec because a missing path may also set an error, and a missing target is
    // acceptable: the replacement then simply creates it.
    if (status.type() == fs::file_type::not_found)
        return true;
    if (ec) {
        error = ec.message();
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        error = NotRegularText(status.type());
        return false;
    }
    return true;
}

} // namespace

std::string NonRegularKind(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // An empty result covers errors and missing paths as well as regular files, so it does not
    // prove that the path exists.
    if (ec || status.type() == fs::file_type::regular || status.type() == fs::file_type::not_found)
        return std::string();
    return KindOf(status.type());
}

bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                     std::string& error)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        error = NotRegularText(status.type());
        return false;
    }
    const uint64_t size = fs::file_size(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (size > maxBytes) {
        error = "larger than " + SizeText(maxBytes);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open the file";
        return false;
    }
    // The one extra byte shows whether the file grew after its size was taken: for a size of 10
    // the read asks for 11 bytes, and getting all 11 is refused below.
    std::vector<uint8_t> data(static_cast<size_t>(size) + 1);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    const auto filled = static_cast<size_t>(in.gcount());
    // Reaching the end before the buffer is full is the normal case and sets the stream's fail
    // state, so only bad() counts as a read error.
    if (in.bad()) {
        error = "cannot read the file";
        return false;
    }
    if (filled > size) {
        error = "larger than " + SizeText(maxBytes);
        return false;
    }
    data.resize(filled);
    // The caller's vector is touched only here, so it keeps its old content on every failure.
    bytes = std::move(data);
    return true;
}

bool ResolveLinks(const std::string& path, std::string& resolved, std::string& error)
{
    fs::path current = path;
    // A chain of 40 links still resolves, because the last pass finds the final path; a chain of
    // 41, or a loop, runs out of passes and fails.
    for (int hop = 0; hop <= 40; ++hop) {
        std::error_code ec;
        // A path that does not exist is no link either, so it resolves to itself and can name a
        // file still to be created.
        if (!fs::is_symlink(fs::symlink_status(current, ec))) {
            resolved = current.string();
            return true;
        }
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) {
            error = "cannot read the link " + current.string() + ": " + ec.message();
            return false;
        }
        // A relative target counts from the folder of its link, not from the working directory: a
        // link a/x to b.txt leads to a/b.txt.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    error = "too many levels of symbolic links";
    return false;
}

bool CanReplaceFile(const std::string& path, std::string& error)
{
    std::string target;
    return ResolveLinks(path, target, error) && CheckTarget(target, error);
}

bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, std::string& error)
{
    std::string resolved;
    if (!ResolveLinks(path, resolved, error) || !CheckTarget(resolved, error))
        return false;
    const fs::path target = resolved;
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The new file goes into the target's own folder, which keeps the final rename on one
        // volume.
        temp = (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(random() % 1000000)))
                   .string();
        // _O_EXCL makes the call fail if the name is taken, so no existing file is overwritten.
        // Only that failure draws another name, up to 100 times; any other error would just
        // repeat.
        fd = ::_open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = "cannot create a file beside " + resolved;
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        // _write reports its count as an int, so a piece is capped at 1 GiB to keep the count
        // representable.
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 30));
        const int n = ::_write(fd, bytes.data() + done, piece);
        // A count of 0 is treated as failure too; otherwise the loop could spin without progress.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename, so the target's name does not pass to content
    // that is still only cached.
    ok = ok && ::_commit(fd) == 0;
    // _close stands on the left of && so that it runs even after a failed write. The file also has
    // to be closed before it can be renamed or deleted.
    ok = ::_close(fd) == 0 && ok;
    if (!ok) {
        error = "cannot write " + temp;
        ::_unlink(temp.c_str());
        return false;
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        error = "cannot replace " + resolved + ": " + ec.message();
        ::_unlink(temp.c_str());
        return false;
    }
    return true;
}

std::FILE* OpenStreamForWriting(const std::string& path, std::string& error)
{
    const std::string kind = NonRegularKind(path);
    // This compares with the exact text from KindOf, so the two must change together.
    if (kind == "a directory") {
        error = "not a regular file (it is a directory)";
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        error = std::strerror(errno);
    return file;
}

} // namespace Lumo::File
