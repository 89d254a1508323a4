#include "lumo-virtual/state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "emulator/byte_reader.h"
#include "emulator/byte_writer.h"

namespace Lumo::Virtual {

namespace {

constexpr char kMagic[8] = {'L', 'U', 'M', 'O', 'V', 'I', 'R', 'T'};
constexpr uint16_t kFlagCommitted = 1;
constexpr uint16_t kFlagUpdatePending = 2;
constexpr size_t kHeaderBytes = 36;
constexpr size_t kCrcBytes = 4;

uint32_t Crc32(std::span<const uint8_t> bytes)
{
    return static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), bytes.data(), bytes.size()));
}

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

std::vector<uint8_t> CStateFile::Encode(const Emulator::SInstrumentState& state)
{
    Emulator::CByteWriter w;
    w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic));
    const uint16_t flags = static_cast<uint16_t>((state.imageCommitted ? kFlagCommitted : 0) |
                                                 (state.updatePending ? kFlagUpdatePending : 0));
    w.U16BE(kVersion).U16BE(flags);
    w.U32BE(state.flashAddress).U32BE(state.flashBlockSize).U32BE(state.flashBlocks);
    w.U16BE(state.bootVersion.version).U16BE(state.bootVersion.build).U32BE(state.serialNumber);
    w.U32BE(static_cast<uint32_t>(state.flash.size()));
    w.Bytes(state.flash);
    std::vector<uint8_t> bits((state.writable.size() + 7) / 8, 0);
    for (size_t i = 0; i < state.writable.size(); ++i) {
        if (state.writable[i])
            bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (0x80 >> (i % 8)));
    }
    w.Bytes(bits);
    std::vector<uint8_t> bytes = w.Take();
    const uint32_t crc = Crc32(bytes);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
    return bytes;
}

bool CStateFile::Decode(std::span<const uint8_t> bytes, Emulator::SInstrumentState& state, std::string& error)
{
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a lumo-virtual state file";
        return false;
    }
    if (bytes.size() < kHeaderBytes + kCrcBytes) {
        error = "damaged: shorter than its header";
        return false;
    }
    Emulator::CByteReader r(bytes.subspan(sizeof kMagic));
    const uint16_t version = r.ReadU16BE();
    if (version != kVersion) {
        error = "format version " + std::to_string(version) + ", this lumo-virtual reads version " +
                std::to_string(kVersion);
        return false;
    }
    // The checksum before anything else is believed.
    const auto body = bytes.first(bytes.size() - kCrcBytes);
    const auto tail = bytes.last(kCrcBytes);
    const uint32_t stored = uint32_t{tail[0]} << 24 | uint32_t{tail[1]} << 16 | uint32_t{tail[2]} << 8 | tail[3];
    if (Crc32(body) != stored) {
        error = "damaged: its checksum does not match (cut short or changed)";
        return false;
    }
    Emulator::SInstrumentState s;
    const uint16_t flags = r.ReadU16BE();
    s.flashAddress = r.ReadU32BE();
    s.flashBlockSize = r.ReadU32BE();
    s.flashBlocks = r.ReadU32BE();
    s.bootVersion.version = r.ReadU16BE();
    s.bootVersion.build = r.ReadU16BE();
    s.serialNumber = r.ReadU32BE();
    const uint32_t held = r.ReadU32BE();
    if ((flags & ~(kFlagCommitted | kFlagUpdatePending)) != 0) {
        error = "damaged: unknown flags";
        return false;
    }
    const uint64_t area = uint64_t{s.flashBlockSize} * s.flashBlocks;
    if (s.flashBlockSize == 0 || s.flashBlocks == 0 || area > kMaxFlashBytes) {
        error = "damaged: impossible flash layout";
        return false;
    }
    if (held > area) {
        error = "damaged: flash contents do not fit the flash layout";
        return false;
    }
    const uint64_t expected = kHeaderBytes + uint64_t{held} + (uint64_t{held} + 7) / 8 + kCrcBytes;
    if (bytes.size() != expected) {
        error = "damaged: " + std::to_string(bytes.size()) + " bytes where its header announces " +
                std::to_string(expected);
        return false;
    }
    const auto flash = r.ReadBytes(held);
    const auto bits = r.ReadBytes((held + 7) / 8);
    if (r.Failed() || r.Remaining() != kCrcBytes) {
        error = "damaged: cut short";
        return false;
    }
    s.flash.assign(flash.begin(), flash.end());
    s.writable.resize(held);
    for (size_t i = 0; i < held; ++i)
        s.writable[i] = (bits[i / 8] & (0x80 >> (i % 8))) != 0;
    s.imageCommitted = (flags & kFlagCommitted) != 0;
    s.updatePending = (flags & kFlagUpdatePending) != 0;
    state = std::move(s);
    return true;
}

bool CStateFile::Load(const std::string& path, Emulator::SInstrumentState& state, bool& exists, std::string& error)
{
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = SystemError("cannot open state file", path);
        return false;
    }
    exists = true;
    struct stat info {};
    const uint64_t largest = kHeaderBytes + kMaxFlashBytes + kMaxFlashBytes / 8 + 1 + kCrcBytes;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > largest) {
        ::close(fd);
        error = "state file " + path + ": not a regular file of a state file's size";
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    const int readErrno = errno;
    ::close(fd);
    if (got != bytes.size()) {
        errno = readErrno;
        error = SystemError("cannot read state file", path);
        return false;
    }
    std::string reason;
    if (!Decode(bytes, state, reason)) {
        error = "state file " + path + ": " + reason;
        return false;
    }
    return true;
}

namespace {
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}
} // namespace

bool CStateFile::CanSave(const std::string& path, std::string& error)
{
    const std::string folder = FolderOf(path);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = SystemError("cannot write the state file's folder", folder);
        return false;
    }
    return true;
}

bool CStateFile::Save(const std::string& path, const Emulator::SInstrumentState& state, std::string& error)
{
    const size_t slash = path.rfind('/');
    const std::string folder = FolderOf(path);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = SystemError("cannot create a temporary file in", folder);
        return false;
    }
    const std::vector<uint8_t> bytes = Encode(state);
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
        error = SystemError("cannot write", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = SystemError("cannot write", temp);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = SystemError("cannot replace state file", path);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace Lumo::Virtual
