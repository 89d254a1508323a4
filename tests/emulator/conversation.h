#pragma once
// Raw request frames of the three protocols, byte by byte, and the steps of an
// update conversation built from them, for the emulator's tests.

#include <cstdint>
#include <vector>

#include "emulator/emulated_link.h"

namespace LumoTest {

// --- Ctrl (protocol 7, version 0) ---
std::vector<uint8_t> CtrlQryVersion();
std::vector<uint8_t> CtrlQryProtocol();
std::vector<uint8_t> CtrlReqReboot(uint8_t mode);
std::vector<uint8_t> CtrlQryVersionSpec(uint8_t selector);
std::vector<uint8_t> CtrlReqSetSerial(uint32_t serial);

// --- IT (protocol 2, version 1) ---
std::vector<uint8_t> ItQryInfo();
std::vector<uint8_t> ItReqErase(uint16_t kind, uint16_t area, uint32_t block);
std::vector<uint8_t> ItReqXfrBegin(uint16_t kind, uint16_t area, uint32_t address, uint32_t length);
std::vector<uint8_t> ItReqXfrData(const uint8_t* data, uint32_t length);
std::vector<uint8_t> ItReqXfrEnd(uint16_t checksum);
std::vector<uint8_t> ItReqMemDump(uint16_t kind, uint32_t address, uint32_t length);
std::vector<uint8_t> ItReqMemWrite(uint16_t kind, uint32_t address, const std::vector<uint8_t>& bytes);

// --- UI (protocol 6, version 1) ---
std::vector<uint8_t> UiReqBegin();
std::vector<uint8_t> UiReqEnd();
std::vector<uint8_t> UiQryInfo();
std::vector<uint8_t> UiReqText(uint8_t display, uint8_t line, const char* text);
std::vector<uint8_t> UiReqProgress(uint8_t display, uint8_t line, uint8_t value);

/// `result` of an IT acknowledgement (16 bits after the header); -1 when
/// `reply` is not an intact IT frame with message id `ackId`.
int ItResult(const std::optional<std::vector<uint8_t>>& reply, uint32_t ackId);

/// The layout of the flash area from a CRpyInfo.
struct SFlashArea {
    uint32_t address = 0;
    uint32_t blockSize = 0;
};

/// Runs the update-mode part of an update over `link` (already in update
/// mode, port open): IT info, erase, transfer in chunks of `chunk` bytes,
/// end with `checksum` (or the right one). Returns the result of the
/// CAckXfrEnd (-1 on any earlier failure, reported to gtest).
int TransferImage(CEmulatedLink& link, const std::vector<uint8_t>& image, uint32_t chunk,
                  std::optional<uint16_t> checksum = std::nullopt);

/// The byte sum of `bytes`, low 16 bits.
uint16_t Sum16(const std::vector<uint8_t>& bytes);

} // namespace LumoTest
