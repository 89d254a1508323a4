#pragma once
// The file operations of the update history (update_history.h), one source
// per platform (history_file_posix.cpp, history_file_win32.cpp): where the
// history lives, appending one line, reading the file, replacing it whole,
// and a lock that keeps two programs (a bench runs several at once) from
// replacing the file while the other appends.
//
// Safety: the history's folder is created for this user only; the history
// file itself is never followed through a symbolic link (a link planted at
// its name is refused, not written through); a replacement is written to a
// new file beside it, flushed to disk and renamed over it, so that a reader
// or a crash sees either the old file or the new one.
//
// Threads: any; the functions block on the file system.

#include <cstdint>
#include <string>

/// The history file: $XDG_STATE_HOME/lumo-update/history.jsonl (by default
/// ~/.local/state/...), %LOCALAPPDATA%\lumo-update\history.jsonl on Windows.
/// Empty when neither the variable nor a home folder is known.
std::string DefaultHistoryPath();

/// Appends `line` (which ends in a newline) to the file at `path` in one
/// write, creating the file (for this user only) and its folder as needed.
/// Returns false with the reason in `error`.
bool AppendHistoryLine(const std::string& path, const std::string& line, std::string& error);

/// Reads the file at `path`: all of it, or its last `maxBytes` when it is
/// larger (then from the first line that starts inside them). A missing file
/// reads as empty. Returns false with the reason in `error`.
bool ReadHistoryText(const std::string& path, uint64_t maxBytes, std::string& text, std::string& error);

/// Replaces the file at `path` by `text` atomically (a new file beside it,
/// flushed, renamed over it). Returns false with the reason in `error`; the
/// old file is left as it was then.
bool ReplaceHistoryFile(const std::string& path, const std::string& text, std::string& error);

/// An exclusive lock on the history at `path` (a lock file beside it), held
/// while the object lives. Waits for another holder. Not held when the lock
/// file cannot be made (IsHeld false): the caller goes on without it.
class CHistoryLock {
public:
    explicit CHistoryLock(const std::string& path);
    ~CHistoryLock();
    CHistoryLock(const CHistoryLock&) = delete;
    CHistoryLock& operator=(const CHistoryLock&) = delete;
    bool IsHeld() const { return m_handle != -1; }

private:
    intptr_t m_handle = -1;
};
