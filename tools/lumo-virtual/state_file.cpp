/*
 * Converts an instrument's state to and from one checksummed byte block and keeps that block in a
 * file. Save encodes the whole state in memory before the file is replaced; Load reads the file
 * under a size limit and passes the bytes to Decode. Decode checks from the outside in, identity,
 * version, checksum, then the fields against each other, and hands out a state only when all of it
 * holds. Encode and Decode must keep the same field order and bit order.
 */
#include "lumo-virtual/state_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <zlib.h>

#include "emulator/codec/byte_reader.h"
#include "emulator/codec/byte_writer.h"
#include "file/user_file.h"

namespace Lumo::Virtual {

namespace {

constexpr char kMagic[8] = {'L', 'U', 'M', 'O', 'V', 'I', 'R', 'T'};
constexpr uint16_t kFlagCommitted = 1;
constexpr uint16_t kFlagUpdatePending = 2;
// Magic 8, version and flags 4, flash layout 12, boot version and build 4, serial number 4, held
// byte count 4: 36 in all. A change to the header fields must change this too.
constexpr size_t kHeaderBytes = 36;
constexpr size_t kCrcBytes = 4;

uint32_t Crc32(std::span<const uint8_t> bytes)
{
    // The inner call with a null buffer yields zlib's starting value. crc32_z takes a size_t
    // length, so a large buffer's length is not narrowed.
    return static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), bytes.data(), bytes.size()));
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
    // Packs the flags from the top bit down: i = 10 lands in byte 1 under mask 0x80 >> 2 = 0x20.
    // Rounding the size up gives a partly filled last byte its place, with the spare bits left 0.
    for (size_t i = 0; i < state.writable.size(); ++i) {
        if (state.writable[i])
            bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (0x80 >> (i % 8)));
    }
    w.Bytes(bits);
    std::vector<uint8_t> bytes = w.Take();
    // Taken before the checksum's own bytes are appended, so it covers exactly what Decode treats
    // as the body.
    const uint32_t crc = Crc32(bytes);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
    return bytes;
}

bool CStateFile::Decode(std::span<const uint8_t> bytes, Emulator::SInstrumentState& state, std::string& error)
{
    // The size test comes first so that memcmp never reads past a short or empty input.
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a lumo-virtual state file";
        return false;
    }
    // From here on at least 40 bytes exist, so the header reads stay inside the input and the
    // subtraction that splits off the checksum cannot wrap.
    if (bytes.size() < kHeaderBytes + kCrcBytes) {
        error = "damaged: shorter than its header";
        return false;
    }
    Emulator::CByteReader r(bytes.subspan(sizeof kMagic));
    const uint16_t version = r.ReadU16BE();
    // Tested ahead of the checksum, so a file of another format version is reported as such and
    // not as damaged.
    if (version != kVersion) {
        error = "format version " + std::to_string(version) + ", this lumo-virtual reads version " +
                std::to_string(kVersion);
        return false;
    }
    // The checksum before anything else is believed.
    const auto body = bytes.first(bytes.size() - kCrcBytes);
    const auto tail = bytes.last(kCrcBytes);
    // Each of the upper bytes is widened before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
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
    // Multiplied in 64 bits: 65536 blocks of 65536 bytes would wrap to 0 in 32 bits and slip under
    // the limit.
    const uint64_t area = uint64_t{s.flashBlockSize} * s.flashBlocks;
    if (s.flashBlockSize == 0 || s.flashBlocks == 0 || area > kMaxFlashBytes) {
        error = "damaged: impossible flash layout";
        return false;
    }
    if (held > area) {
        error = "damaged: flash contents do not fit the flash layout";
        return false;
    }
    // For 10 held bytes this is 36 + 10 + 2 + 4 = 52. An exact match also refuses trailing bytes.
    const uint64_t expected = kHeaderBytes + uint64_t{held} + (uint64_t{held} + 7) / 8 + kCrcBytes;
    if (bytes.size() != expected) {
        error = "damaged: " + std::to_string(bytes.size()) + " bytes where its header announces " +
                std::to_string(expected);
        return false;
    }
    const auto flash = r.ReadBytes(held);
    // held is at most 256 MiB by now, so adding 7 cannot overflow its 32 bits.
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
    // The caller's state is assigned only here, so a refused file leaves it as it was.
    state = std::move(s);
    return true;
}

bool CStateFile::Load(const std::string& path, Emulator::SInstrumentState& state, bool& exists, std::string& error)
{
    exists = false;
    struct stat info {};
    // Only ENOENT counts as a missing file. Any other stat failure goes on to the read with exists
    // set, so it is not mistaken for a fresh start.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    exists = true;
    // A FIFO or a device is refused without being opened for long; a file
    // larger than any state file is refused unread.
    const uint64_t largest = kHeaderBytes + kMaxFlashBytes + kMaxFlashBytes / 8 + 1 + kCrcBytes;
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!File::ReadRegularFile(path, largest, bytes, reason)) {
        error = "cannot read state file " + path + ": " + reason;
        return false;
    }
    if (!Decode(bytes, state, reason)) {
        error = "state file " + path + ": " + reason;
        return false;
    }
    return true;
}

bool CStateFile::CanSave(const std::string& path, std::string& error)
{
    std::string reason;
    if (File::CanReplaceFile(path, reason))
        return true;
    error = "cannot write the state file " + path + ": " + reason;
    return false;
}

bool CStateFile::Save(const std::string& path, const Emulator::SInstrumentState& state, std::string& error)
{
    std::string reason;
    if (File::ReplaceFile(path, Encode(state), reason))
        return true;
    error = "cannot save the state file " + path + ": " + reason;
    return false;
}

} // namespace Lumo::Virtual
