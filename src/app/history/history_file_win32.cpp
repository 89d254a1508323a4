/*
 * Does the history's file work through Win32 calls: appending, bounded reading, replacing by a
 * move, and locking a byte of a side file. Paths and texts are UTF-8 outside and are converted by
 * Wide and Utf8 at each system call. The functions that write, and the lock, create the folder
 * first, while the reader takes a missing file or folder as empty text. Locking is left to the
 * caller, who holds a CHistoryLock around an append or a replacement.
 */
#include "app/history/history_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include <string_view>

namespace {

// Asks for the length first, then fills a string of that size. The length is passed explicitly, so
// no terminator is counted; an empty input gives 0 and an empty result.
std::wstring Wide(const std::string& utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// The -1 makes the call convert and count the terminator too: "abc" gives n = 4, and the resize
// cuts the text back to 3. The minimum size of 1 leaves a zero to find even when the conversion
// fails.
std::string Utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(std::max(n, 1)), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    text.resize(text.find('\0'));
    return text;
}

std::string Reason(const std::string& what, const std::string& path, DWORD error)
{
    wchar_t* text = nullptr;
    // The system allocates the text, so it is released with LocalFree below.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = text ? Utf8(text) : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split the reason over two lines.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    return what + " " + path + ": " + reason;
}

bool MakeParentFolders(const std::string& file, std::string& error)
{
    const size_t slash = file.find_last_of("\\/");
    // In "C:\x" the slash is at 2, so the recursion ends there; in "C:\data\x" it is at 7 and
    // "C:\data" is looked at.
    if (slash == std::string::npos || slash < 3)
        return true; // a drive's root ("C:\")
    const std::string folder = file.substr(0, slash);
    const DWORD attributes = GetFileAttributesW(Wide(folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return true;
    if (!MakeParentFolders(folder, error))
        return false;
    // Another run may have made the folder since the check above, which is as good.
    if (!CreateDirectoryW(Wide(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = Reason("cannot make the folder", folder, GetLastError());
        return false;
    }
    return true;
}

bool IsLink(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    // The invalid value has all bits set, so it must be ruled out before the flag is tested.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool WriteAll(HANDLE file, std::string_view text)
{
    while (!text.empty()) {
        DWORD written = 0;
        // A write that takes nothing counts as failed; otherwise the loop would never end.
        if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

} // namespace

std::string DefaultHistoryPath()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !*local)
        return {};
    return Utf8(local) + "\\lumo-update\\history.jsonl";
}

bool AppendHistoryLine(const std::string& path, const std::string& line, std::string& error)
{
    if (!MakeParentFolders(path, error))
        return false;
    // Looks at the name before opening it. The open below also uses FILE_FLAG_OPEN_REPARSE_POINT,
    // so a link that appears in between is opened itself, not followed to its target.
    if (IsLink(path)) {
        error = "refusing a link at " + path;
        return false;
    }
    // FILE_APPEND_DATA only: every write goes to the end of the file.
    HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Reason("cannot open", path, GetLastError());
        return false;
    }
    const bool written = WriteAll(file, line);
    // Read before CloseHandle, which may change the last error.
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!written) {
        error = Reason("cannot write", path, writeError);
        return false;
    }
    return true;
}

bool ReadHistoryText(const std::string& path, uint64_t maxBytes, std::string& text, std::string& error)
{
    text.clear();
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // No file or no folder yet is an empty history, not an error.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return true;
        error = Reason("cannot open", path, code);
        return false;
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    const bool tail = static_cast<uint64_t>(size.QuadPart) > maxBytes;
    if (tail) {
        LARGE_INTEGER offset{};
        // A file of 5000 bytes with a maxBytes of 4096 is read from offset 904.
        offset.QuadPart = size.QuadPart - static_cast<LONGLONG>(maxBytes);
        SetFilePointerEx(file, offset, nullptr, FILE_BEGIN);
    }
    char buffer[65536];
    DWORD n = 0;
    // The limit is tested before each read and the piece is appended whole, so a file that grows
    // meanwhile can yield somewhat more than maxBytes.
    while (text.size() < maxBytes && ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    CloseHandle(file);
    if (tail) {
        // The read began inside the file, so the text up to the first newline is taken as a cut
        // line and dropped; without a newline nothing is left.
        const size_t newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return true;
}

bool ReplaceHistoryFile(const std::string& path, const std::string& text, std::string& error)
{
    if (!MakeParentFolders(path, error))
        return false;
    const std::string temporary = path + ".new-" + std::to_string(GetCurrentProcessId());
    // CREATE_ALWAYS empties a file left by a killed run with the same process id. The share mode 0
    // keeps others out while it is written.
    HANDLE file = CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Reason("cannot create", temporary, GetLastError());
        return false;
    }
    // The content must be on disk before the move gives it the history's name.
    const bool written = WriteAll(file, text) && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    // Closed before the move, which the handle's share mode of 0 would otherwise refuse.
    CloseHandle(file);
    if (!written) {
        error = Reason("cannot write", temporary, writeError);
        DeleteFileW(Wide(temporary).c_str());
        return false;
    }
    // Write-through makes the call return only once the move itself is on disk.
    if (!MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = Reason("cannot replace", path, GetLastError());
        DeleteFileW(Wide(temporary).c_str());
        return false;
    }
    return true;
}

CHistoryLock::CHistoryLock(const std::string& path)
{
    std::string ignored;
    if (!MakeParentFolders(path, ignored))
        return;
    // Shared for reading and writing, so that a second run can open the file too and then waits in
    // LockFileEx instead of failing here.
    HANDLE file = CreateFileW(Wide(path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED whole{};
    // Without the fail-immediately flag this waits for the holder. One byte at offset 0 is enough,
    // and it may be locked even though the file is empty.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        CloseHandle(file);
        return;
    }
    // INVALID_HANDLE_VALUE, which is -1 as well, was ruled out above, so a held lock cannot look
    // like an unheld one.
    m_handle = reinterpret_cast<intptr_t>(file);
}

CHistoryLock::~CHistoryLock()
{
    if (m_handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // releases the lock
}
