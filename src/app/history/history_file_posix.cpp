/*
 * Does the history's file work through POSIX descriptors: appending, bounded reading, replacing by
 * rename, and locking with flock. The functions that write, and the lock, first run
 * MakeParentFolders, so a first run works without the folder; the reader takes a missing file as
 * empty text. None of them takes the lock itself: a caller that appends or replaces holds a
 * CHistoryLock around the call. Failures come back as false with a text that Reason builds from
 * errno.
 */
#include "app/history/history_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Reason(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

/// Creates every missing folder of `file`'s parent; the ones made here are
/// for this user only (0700), as state folders are.
bool MakeParentFolders(const std::string& file, std::string& error)
{
    const size_t slash = file.rfind('/');
    // A bare name lies in the current folder and a slash at position 0 means the root; both end
    // the recursion.
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string folder = file.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = "not a folder: " + folder;
        return false;
    }
    // Parents come first: with only /home/u present, .local is made, then state, then lumo-update.
    if (!MakeParentFolders(folder, error))
        return false;
    // EEXIST is no failure: another run may have made the folder since the stat above.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Reason("cannot make the folder", folder, errno);
        return false;
    }
    return true;
}

// Repeats write, because one call may take only part of the text; remove_prefix moves on to the
// rest.
bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

std::string DefaultHistoryPath()
{
    // XDG: a relative $XDG_STATE_HOME is invalid and ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    // The test for a leading slash also turns down an empty variable.
    if (state && state[0] == '/')
        return std::string(state) + "/lumo-update/history.jsonl";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/lumo-update/history.jsonl";
    // CUpdateHistory takes an empty path as "keep no history".
    return {};
}

bool AppendHistoryLine(const std::string& path, const std::string& line, std::string& error)
{
    if (!MakeParentFolders(path, error))
        return false;
    // O_NOFOLLOW: a symbolic link at the history's name is refused (ELOOP).
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = Reason("cannot open", path, errno);
        return false;
    }
    struct stat st {};
    // Asks the open descriptor, not the name, so the file checked is the one written to.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a regular file: " + path;
        return false;
    }
    // One write with O_APPEND: lines of runs that append at the same time
    // do not interleave.
    const bool written = WriteAll(fd, line);
    // Saved before close, which may overwrite errno.
    const int writeError = errno;
    // close can be the first to report a delayed write error; if both failed, the write's reason
    // is the one named.
    if (close(fd) != 0 || !written) {
        error = Reason("cannot write", path, written ? errno : writeError);
        return false;
    }
    return true;
}

bool ReadHistoryText(const std::string& path, uint64_t maxBytes, std::string& text, std::string& error)
{
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = Reason("cannot open", path, errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a regular file: " + path;
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // With 5000 bytes and a maxBytes of 4096, reading starts at offset 904.
    const bool tail = size > maxBytes;
    if (tail && lseek(fd, static_cast<off_t>(size - maxBytes), SEEK_SET) < 0) {
        error = Reason("cannot read", path, errno);
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = Reason("cannot read", path, errno);
            close(fd);
            return false;
        }
        // The limit is tested before appending, so a file that grows meanwhile can exceed maxBytes
        // by less than one buffer.
        if (n == 0 || text.size() >= maxBytes)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (tail) {
        // The first line is cut: start at the next one.
        const size_t newline = text.find('\n');
        // Without a newline the piece holds no line start, and nothing is kept.
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return true;
}

bool ReplaceHistoryFile(const std::string& path, const std::string& text, std::string& error)
{
    if (!MakeParentFolders(path, error))
        return false;
    // Beside the target, so the rename stays within one file system; the process id keeps two
    // runs' files apart.
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    unlink(temporary.c_str()); // one left by a killed run of this process id
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = Reason("cannot create", temporary, errno);
        return false;
    }
    // Flushed before the rename; otherwise a crash could leave the history's name on a file whose
    // content never reached the disk.
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        error = Reason("cannot write", temporary, written ? errno : writeError);
        unlink(temporary.c_str());
        return false;
    }
    // rename replaces a symbolic link at `path` itself, never its target.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = Reason("cannot replace", path, errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Locks a separate file because ReplaceHistoryFile puts a new file at the history's name, and a
// lock on the old one would not hold back those who open the new one.
CHistoryLock::CHistoryLock(const std::string& path)
{
    std::string ignored;
    if (!MakeParentFolders(path, ignored))
        return;
    const std::string lockFile = path + ".lock";
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Blocks until the other holder lets go; a signal only restarts the wait.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    m_handle = fd;
}

// The lock file stays on disk: deleting it could leave a waiter with a lock on a file nobody else
// opens.
CHistoryLock::~CHistoryLock()
{
    if (m_handle != -1)
        close(static_cast<int>(m_handle)); // releases the lock
}
