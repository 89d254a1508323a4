#pragma once
// Files the user names on a command line: read only when they are regular
// files of a bounded size, replaced only when they are regular files (or new).
//
// A named file can be anything the system lets a path stand for: a device
// node, a FIFO, a directory, a symbolic link. Reading a FIFO that nobody
// writes blocks for ever; replacing "/dev/full" by rename() puts a regular
// file where the device node was; renaming over a symbolic link replaces
// the link instead of the file the user meant. These functions refuse such
// files with a reason a user understands, and never block on them.
//
// Threads: any; no shared state.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace Lumo::File {

/// "a directory", "a FIFO", "a device", "a socket" or "not a regular file":
/// what the file at `path` is when it is not a regular file (links
/// followed); empty for a regular or missing file.
std::string NonRegularKind(const std::string& path);

/// Reads the whole regular file at `path`, of at most `maxBytes` bytes. A
/// file that is not regular (a FIFO, a device, a directory) is refused
/// without being read and without blocking; a larger file is refused before
/// it is read. On failure returns false with the reason in `error` (without
/// the path: "not a regular file (a FIFO)", "larger than 64 MiB",
/// "No such file or directory") and leaves `bytes` untouched.
bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                     std::string& error);

/// The file a write to `path` reaches: symbolic links followed to their end
/// (relative links from their own folder), which may not exist yet. False
/// with `error` for a loop or a link that cannot be read.
bool ResolveLinks(const std::string& path, std::string& resolved, std::string& error);

/// True when ReplaceFile(path, ...) would be allowed to replace the file:
/// it is new or regular (after links), and its folder can be written.
/// Otherwise false with the reason in `error` ("not a regular file (a
/// device)", "cannot write the folder /x: Permission denied").
bool CanReplaceFile(const std::string& path, std::string& error);

/// Replaces the file at `path` with `bytes` atomically: a new temporary file
/// in the target's own folder, written, flushed to the disk, given the old
/// file's permissions (a new file gets 0666 less the umask), then renamed
/// over the target. Symbolic links are followed: their final target is
/// replaced and the links stay. Only a new or regular file is replaced;
/// anything else is refused and left as it was. On failure nothing is left
/// behind and the target is unchanged; returns false with the reason in
/// `error`.
bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, std::string& error);

/// Opens `path` for writing a stream from its start (created or truncated),
/// for logs written as they happen. Links are followed and devices are
/// written in place (a terminal, /dev/null). Never blocks: a FIFO that no
/// program reads is refused ("no program reads the FIFO"), as is a
/// directory. Returns null with the reason in `error`.
std::FILE* OpenStreamForWriting(const std::string& path, std::string& error);

} // namespace Lumo::File
