/*
 * Reads, replaces and opens files by path through POSIX calls, and turns each failure into a short
 * text for the caller. Reading checks the file's kind by path and again on the open descriptor,
 * then collects the bytes in a local buffer. Replacing runs in a fixed order: follow the links,
 * check the target, fill a temporary file beside it, flush it, rename it. The helpers signal
 * failure through errno, so a caller must turn errno into text before its next system call. No
 * state outlives a call.
 */
#include "file/user_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Lumo::File {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// As the kernel counts a chain of links before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

std::string SystemText(int error)
{
    return std::strerror(error);
}

// Callers rule out regular files first: a regular mode would fall through to the last text.
std::string KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string NotRegularText(mode_t mode)
{
    return "not a regular file (it is " + KindOf(mode) + ")";
}

std::string SizeText(uint64_t bytes)
{
    // Only exact multiples are shown in MiB, so the stated limit is never rounded: 67108864 gives
    // "64 MiB", 1000 gives "1000 bytes".
    if (bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "fw.bin" gives ".", "/fw.bin" gives "/" and "/a/fw.bin" gives "/a". Without the root case,
    // "/fw.bin" would give an empty folder name.
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write() may take only part of the bytes, so the span shrinks by what was taken until it is
// empty. An empty span succeeds without a write. On failure errno holds the reason; a write that
// takes nothing sets none, so EIO stands in for it.
bool WriteAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// A new file beside `target`, created exclusively (never through a link
// someone put there) with 0666 less the umask.
int CreateTemporary(const std::string& target, std::string& temp)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    // For "/a/fw.bin" the name becomes "/a/.fw.bin." plus six random characters. Staying in the
    // target's folder keeps both names on one file system, which rename() needs.
    const std::string stem = FolderOf(target) + "/." + NameOf(target) + ".";
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = stem;
        // The size of kLetters counts the closing NUL; less one, the index stays within the 36
        // characters.
        for (int i = 0; i < 6; ++i)
            temp.push_back(kLetters[random() % (sizeof kLetters - 1)]);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name that is already taken is worth another try; any other error would come back
        // for each name.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The resolved target's state: false with `error` when it exists and is
// anything but a regular file.
bool CheckTarget(const std::string& target, bool& exists, struct stat& info, std::string& error)
{
    // lstat, because the links were already followed: a link found here is refused as not regular.
    // `info` is filled only when `exists` is true.
    exists = ::lstat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        error = SystemText(errno);
        return false;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        error = NotRegularText(info.st_mode);
        return false;
    }
    return true;
}

} // namespace

std::string NonRegularKind(const std::string& path)
{
    struct stat info;
    // A path that cannot be examined for whatever reason also gives an empty text, so empty does
    // not prove that the file exists.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::string();
    return KindOf(info.st_mode);
}

bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                     std::string& error)
{
    // Looked at before it is opened: opening some devices has effects of
    // its own.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        error = SystemText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = NotRegularText(info.st_mode);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        error = "larger than " + SizeText(maxBytes);
        return false;
    }
    // Non-blocking: should the path have become a FIFO meanwhile, the open
    // returns at once and the second look refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = SystemText(errno);
        return false;
    }
    const bool looked = ::fstat(fd, &info) == 0;
    if (!looked || !S_ISREG(info.st_mode)) {
        error = looked ? NotRegularText(info.st_mode) : SystemText(errno);
        ::close(fd);
        return false;
    }
    // Read up to one byte past the limit: a file that grew is refused too.
    std::vector<uint8_t> data(static_cast<size_t>(std::min<uint64_t>(info.st_size, maxBytes)) + 1);
    size_t filled = 0;
    for (;;) {
        // A full buffer means the file grew after it was measured. The buffer doubles up to one
        // byte past the limit: with a limit of 100 and a start of 11 it goes 22, 44, 88, 101. Once
        // 101 bytes are in, the loop stops and the file is refused.
        if (filled == data.size()) {
            if (filled > maxBytes)
                break;
            data.resize(std::min<uint64_t>(maxBytes + 1, data.size() * 2));
        }
        const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = SystemText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    if (filled > maxBytes) {
        error = "larger than " + SizeText(maxBytes);
        return false;
    }
    data.resize(filled);
    // The caller's vector changes only here, after the last check that can fail.
    bytes = std::move(data);
    return true;
}

bool ResolveLinks(const std::string& path, std::string& resolved, std::string& error)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat info;
        // A path that lstat cannot examine also counts as resolved. This lets a new file pass, and
        // leaves other errors to CheckTarget.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            resolved = current;
            return true;
        }
        std::string target(PATH_MAX + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        // readlink cuts a long target without saying so, so a completely filled buffer is treated
        // as too long.
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            error = "cannot read the link " + current + ": " + SystemText(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        target.resize(static_cast<size_t>(n));
        // A relative target starts from the link's own folder: "/a/link" pointing to "../b"
        // becomes "/a/../b".
        current = target.starts_with('/') ? target : FolderOf(current) + "/" + target;
    }
    error = SystemText(ELOOP);
    return false;
}

// Changes nothing on disk. The answer holds only for this moment, so ReplaceFile makes its own
// checks.
bool CanReplaceFile(const std::string& path, std::string& error)
{
    std::string target;
    if (!ResolveLinks(path, target, error))
        return false;
    bool exists = false;
    struct stat info;
    if (!CheckTarget(target, exists, info, error))
        return false;
    const std::string folder = FolderOf(target);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write the folder " + folder + ": " + SystemText(errno);
        return false;
    }
    return true;
}

bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, std::string& error)
{
    std::string target;
    if (!ResolveLinks(path, target, error))
        return false;
    bool exists = false;
    struct stat info;
    if (!CheckTarget(target, exists, info, error))
        return false;

    std::string temp;
    const int fd = CreateTemporary(target, temp);
    if (fd < 0) {
        error = "cannot create a file in " + FolderOf(target) + ": " + SystemText(errno);
        return false;
    }
    // For failures while `fd` is still open. The text is built first because close and unlink may
    // change errno.
    auto fail = [&](const std::string& what) {
        error = what + ": " + SystemText(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    if (exists) {
        // The replaced file keeps its permissions, and its owner where we
        // may give it (run as root on a user's file).
        if (::fchmod(fd, info.st_mode & 07777) != 0)
            return fail("cannot set the permissions of " + temp);
        if (::geteuid() == 0)
            (void)::fchown(fd, info.st_uid, info.st_gid);
    }
    if (!WriteAll(fd, bytes))
        return fail("cannot write " + temp);
    // The data must be on the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd) != 0)
        return fail("cannot write " + temp);
    // Does not go through `fail`, which would close the descriptor a second time. close() can
    // still report a late write error, so the target is not touched before it succeeds.
    if (::close(fd) != 0) {
        error = "cannot write " + temp + ": " + SystemText(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = "cannot replace " + target + ": " + SystemText(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced by now, so a folder that cannot be opened or flushed does not
    // turn the result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::FILE* OpenStreamForWriting(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved first, because NonRegularKind makes a system call that may overwrite errno. ENXIO
        // can also come from other kinds of file, hence the check for a FIFO.
        const int code = errno;
        // ENXIO: the FIFO has no reader (an open without O_NONBLOCK would
        // wait for one for ever).
        error = code == ENXIO && NonRegularKind(path) == "a FIFO" ? "no program reads the FIFO" : SystemText(code);
        return nullptr;
    }
    // Written in blocking mode from here on, like any file.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = SystemText(errno);
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    std::FILE* file = ::fdopen(fd, "w");
    if (!file) {
        error = SystemText(errno);
        ::close(fd);
    }
    return file;
}

} // namespace Lumo::File
