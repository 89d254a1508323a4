#pragma once
// What the instrument's kernel driver offers a Windows program: the device
// interface classes its devices are listed under, and its control codes.
//
// Interface classes. The driver registers each device interface under one of
// four class GUIDs; the transport enumerates them in this order:
//   0 generic driver         {86289EB8-0641-44B6-871B-F7BE9E51FE95}
//   1 generic trace driver   {EF396DB3-11C6-4373-B358-97EB6F04002E}
//   2 Patchbox driver        {C18066A1-392A-4E8A-9E67-2B36DC7A9528}
//   3 Dozoz driver           {4958E289-1165-45F0-B079-775B87368E2D}
// These values are this program's own: an installation's driver package has
// to register its interfaces under them (they are the contract between the
// driver's INF and this program, and change nowhere else).
//
// Control codes: CTL_CODE(device type 0x22, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS), sent with DeviceIoControl without an OVERLAPPED (the
// driver completes them before returning).

#include <cstdint>

#include <windows.h>

namespace Brom::USB::Driver::Win32 {

/// The four device interface classes, in enumeration order.
constexpr GUID kInterfaceClassGuids[4] = {
    {0x86289EB8, 0x0641, 0x44B6, {0x87, 0x1B, 0xF7, 0xBE, 0x9E, 0x51, 0xFE, 0x95}},
    {0xEF396DB3, 0x11C6, 0x4373, {0xB3, 0x58, 0x97, 0xEB, 0x6F, 0x04, 0x00, 0x2E}},
    {0xC18066A1, 0x392A, 0x4E8A, {0x9E, 0x67, 0x2B, 0x36, 0xDC, 0x7A, 0x95, 0x28}},
    {0x4958E289, 0x1165, 0x45F0, {0xB0, 0x79, 0x77, 0x5B, 0x87, 0x36, 0x8E, 0x2D}},
};

constexpr DWORD ControlCode(DWORD function)
{
    return CTL_CODE(0x22, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

/// In: the event's handle (4 bytes; 8, zero-extended, from a 32-bit process
/// on 64-bit Windows). The driver sets the event whenever it queues an
/// interrupt packet.
constexpr DWORD kIoctlRegisterEvent = ControlCode(0x800);
/// In: as kIoctlRegisterEvent.
constexpr DWORD kIoctlUnregisterEvent = ControlCode(0x801);
/// Out: one queued 16-byte interrupt packet; 0 bytes when the queue is empty.
constexpr DWORD kIoctlReadInterruptPacket = ControlCode(0x803);
/// Out: the driver's name, up to 255 bytes, no terminator.
constexpr DWORD kIoctlDriverName = ControlCode(0x820);
/// Out: 1 byte, a string-descriptor index: manufacturer, product, serial
/// number, control interface.
constexpr DWORD kIoctlManufacturerIndex = ControlCode(0x830);
constexpr DWORD kIoctlProductIndex = ControlCode(0x831);
constexpr DWORD kIoctlSerialNumberIndex = ControlCode(0x832);
constexpr DWORD kIoctlInterfaceIndex = ControlCode(0x833);
/// Out: 2 bytes (little-endian), the control interface's number.
constexpr DWORD kIoctlInterfaceNumber = ControlCode(0x834);
/// In: the 8-byte setup packet (16-bit fields little-endian). Out: the data
/// stage of an IN request; the bytes returned are its length. A request
/// without a data stage (wLength 0) returns 0 bytes.
constexpr DWORD kIoctlControlTransfer = ControlCode(0x840);

static_assert(kIoctlRegisterEvent == 0x222000 && kIoctlUnregisterEvent == 0x222004);
static_assert(kIoctlReadInterruptPacket == 0x22200C && kIoctlDriverName == 0x222080);
static_assert(kIoctlManufacturerIndex == 0x2220C0 && kIoctlInterfaceIndex == 0x2220CC);
static_assert(kIoctlInterfaceNumber == 0x2220D0 && kIoctlControlTransfer == 0x222100);

constexpr uint32_t kInterruptPacketSize = 16;
constexpr uint32_t kDriverNameSize = 255;

} // namespace Brom::USB::Driver::Win32
