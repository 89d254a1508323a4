#pragma once
// The instrument's USB identity: descriptors, strings and the vendor requests
// 0..9 on endpoint 0 (little-endian words).

#include <cstdint>
#include <string>
#include <vector>

#include "usb/driver/emulated/usb_device_model.h"

namespace Lumo::Emulator {

/// The maker's USB vendor id.
constexpr uint16_t kMakerVendorId = 0x2B5F;
/// The Lumo Q7L.
constexpr uint16_t kProductId = 12;
/// The vendor-specific control interface.
constexpr uint8_t kControlInterface = 0;
/// With a trace interface first (trace-first): the trace interface, its one
/// bulk IN endpoint, and the control interface after it.
constexpr uint8_t kTraceInterface = 0;
constexpr uint8_t kTraceInEndpoint = 0x83;
constexpr uint8_t kControlInterfaceAfterTrace = 1;
/// Firmware kinds (vendor request 9).
constexpr uint16_t kFirmwareKindTrace = 1;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

/// String descriptor indices.
enum EStringId : uint8_t { kStrManufacturer = 1, kStrProduct = 2, kStrSerial = 3, kStrInterface = 4 };

/// Vendor requests (bRequest) and the byte counts they answer.
enum EVendorRequest : uint8_t {
    kVrValue0 = 0,          ///< device, 2 bytes: hardware revision
    kVrValue1 = 1,          ///< device, 2 bytes: boot software version
    kVrOsKind = 2,          ///< device, 2 bytes: 0 "OS", 4 "Update"
    kVrBuildKind = 3,       ///< device, 2 bytes: 0 "Release"
    kVrOsVersion = 4,       ///< device, 2 bytes: version of the running software
    kVrOsBuild = 5,         ///< device, 2 bytes: its build
    kVrInterfaceText = 6,   ///< interface, up to 255 bytes, zero-terminated text
    kVrSerialNumber = 7,    ///< device, 4 bytes: serial number
    kVrMaxMessage = 8,      ///< device, 4 bytes: largest message accepted
    kVrFirmwareKind = 9,    ///< interface, 2 bytes: 0 "Main"
};

/// OS kinds (vendor request 2).
constexpr uint16_t kOsKindOs = 0;
constexpr uint16_t kOsKindUpdate = 4;
constexpr uint16_t kFirmwareKindMain = 0;

/// The values that change with the instrument's state.
struct SIdentityValues {
    uint16_t osKind = kOsKindOs;
    uint16_t runningVersion = 0;
    uint16_t runningBuild = 0;
    uint16_t bootVersion = 0;
    uint32_t serialNumber = 0;
    uint32_t maxMessageSize = 0;
    bool serialString = true;     ///< false: iSerialNumber and iInterface are 0
    bool interruptEndpoint = true; ///< false: the interface has bulk endpoints only
    bool traceInterfaceFirst = false; ///< a trace interface precedes the control interface
};

/// The number of the control interface.
uint8_t ControlInterfaceNumber(const SIdentityValues& values);

std::vector<uint8_t> DeviceDescriptor(const SIdentityValues& values);
std::vector<uint8_t> ConfigurationDescriptor(const SIdentityValues& values);
/// The serial number as the serial string shows it.
std::string SerialText(uint32_t serialNumber);

/// Answers one control transfer (standard and vendor requests). `inData`
/// receives at most setup.wLength bytes. Returns Ok or Stall.
EUsbStatus AnswerControl(const SSetup& setup, const SIdentityValues& values, std::vector<uint8_t>& inData);

} // namespace Lumo::Emulator
