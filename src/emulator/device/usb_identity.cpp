/*
 * Answers control transfers on endpoint 0 from the values the caller passes in; nothing is stored
 * between calls. AnswerControl sorts a request by its type bits: vendor requests go to Vendor,
 * class and reserved ones stall, and standard ones are matched on the whole bmRequestType.
 * Descriptor reads go on to GetDescriptor, which builds the bytes afresh from the same values.
 * Whatever carries data leaves through Answer, which cuts it to wLength. Descriptors and request
 * checks both take the control interface's number from ControlInterfaceNumber, so the two agree on
 * the layout.
 */
#include "emulator/device/usb_identity.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "emulator/codec/byte_writer.h"

namespace Lumo::Emulator {

namespace {

constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
// Shared by the configuration descriptor, the get and the set request: a host selects the
// configuration by the value it read from the descriptor.
constexpr uint8_t kConfigurationValue = 1;

constexpr std::string_view kManufacturer = "Tessel Sonics";
constexpr std::string_view kProduct = "Lumo Q7L";
constexpr std::string_view kInterfaceName = "Control";
constexpr std::string_view kTraceInterfaceText = "Trace";

// The interface a request to an interface addresses: the control interface,
// or the trace interface where there is one.
bool KnownInterface(uint16_t number, const SIdentityValues& v)
{
    // Without a trace interface only number 0 is known. With one, 0 is the trace interface and 1
    // the control interface.
    return number == ControlInterfaceNumber(v) || (v.traceInterfaceFirst && number == kTraceInterface);
}

// Builds a two-byte header (length, type 3) and one UTF-16 unit per character: "Control" has 7
// characters and gives 2 + 14 = 16 bytes. The length field is one byte, so a text may have at most
// 126 characters.
std::vector<uint8_t> StringDescriptor(std::string_view text)
{
    CByteWriter w;
    w.U8(static_cast<uint8_t>(2 + 2 * text.size())).U8(3);
    // The cast keeps a character above 0x7F from being sign-extended to 0xFFxx where char is
    // signed.
    for (char c : text)
        w.U16LE(static_cast<uint8_t>(c));
    return w.Take();
}

EUsbStatus Answer(std::vector<uint8_t> bytes, uint16_t wLength, std::vector<uint8_t>& inData)
{
    // The minimum lets resize only shorten, never pad. A host that reads the 18-byte device
    // descriptor with wLength 8 gets its first 8 bytes; wLength 0 gives an empty answer that is
    // still Ok.
    bytes.resize(std::min<size_t>(bytes.size(), wLength));
    inData = std::move(bytes);
    return EUsbStatus::Ok;
}

EUsbStatus GetDescriptor(const SSetup& s, const SIdentityValues& values, std::vector<uint8_t>& inData)
{
    // wValue holds the descriptor type in its high byte and the index in its low one: 0x0302 asks
    // for type 3, string 2.
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    switch (type) {
    case 1:
        return index == 0 ? Answer(DeviceDescriptor(values), s.wLength, inData) : EUsbStatus::Stall;
    case 2:
        return index == 0 ? Answer(ConfigurationDescriptor(values), s.wLength, inData) : EUsbStatus::Stall;
    case 3: {
        // String 0 is the list of languages, here a single one. It is answered before the language
        // check below, because a host reads it to learn which wIndex to send with the other
        // strings.
        if (index == 0)
            return Answer(CByteWriter().U8(4).U8(3).U16LE(kLanguageEnglishUs).Take(), s.wLength, inData);
        if (s.wIndex != kLanguageEnglishUs)
            return EUsbStatus::Stall;
        switch (index) {
        case kStrManufacturer:
            return Answer(StringDescriptor(kManufacturer), s.wLength, inData);
        case kStrProduct:
            return Answer(StringDescriptor(kProduct), s.wLength, inData);
        case kStrSerial:
            // Stalls in step with DeviceDescriptor, which then gives 0 as the index of the serial
            // string.
            if (!values.serialString)
                return EUsbStatus::Stall;
            return Answer(StringDescriptor(SerialText(values.serialNumber)), s.wLength, inData);
        case kStrInterface:
            // The same flag governs this string, as ConfigurationDescriptor then gives 0 for the
            // interface's string too.
            if (!values.serialString)
                return EUsbStatus::Stall;
            return Answer(StringDescriptor(kInterfaceName), s.wLength, inData);
        default:
            return EUsbStatus::Stall;
        }
    }
    default:
        return EUsbStatus::Stall;
    }
}

// Checks direction, wValue and addressee first, then builds the value, and last checks that the
// request suits its addressee. Each refusal returns before Answer, so inData stays as
// AnswerControl cleared it.
EUsbStatus Vendor(const SSetup& s, const SIdentityValues& v, std::vector<uint8_t>& inData)
{
    // The low five bits name the recipient. Anything other than an interface takes the device
    // path, where wIndex must be 0.
    const bool toInterface = (s.bmRequestType & 0x1F) == kRecipientInterface;
    if ((s.bmRequestType & kDirIn) == 0 || s.wValue != 0)
        return EUsbStatus::Stall;
    if (toInterface && !KnownInterface(s.wIndex, v))
        return EUsbStatus::Stall;
    // KnownInterface has already turned away other numbers, so an interface that is not the
    // control interface can only be the trace interface.
    const bool trace = toInterface && s.wIndex != ControlInterfaceNumber(v);
    if (!toInterface && s.wIndex != 0)
        return EUsbStatus::Stall;
    CByteWriter w;
    switch (s.bRequest) {
    case kVrValue0:
        w.U16LE(0x0102);
        break;
    case kVrValue1:
        w.U16LE(v.bootVersion);
        break;
    case kVrOsKind:
        w.U16LE(v.osKind);
        break;
    case kVrBuildKind:
        w.U16LE(0);
        break;
    case kVrOsVersion:
        w.U16LE(v.runningVersion);
        break;
    case kVrOsBuild:
        w.U16LE(v.runningBuild);
        break;
    case kVrSerialNumber:
        w.U32LE(v.serialNumber);
        break;
    case kVrMaxMessage:
        w.U32LE(v.maxMessageSize);
        break;
    case kVrInterfaceText:
        // The closing zero is part of the answer and counts towards wLength: "Trace" takes 6
        // bytes.
        w.Text(trace ? kTraceInterfaceText : kInterfaceName).U8(0);
        break;
    case kVrFirmwareKind:
        w.U16LE(trace ? kFirmwareKindTrace : kFirmwareKindMain);
        break;
    default:
        return EUsbStatus::Stall;
    }
    // Requests 6 and 9 belong to the interface, the others to the device.
    const bool interfaceRequest = s.bRequest == kVrInterfaceText || s.bRequest == kVrFirmwareKind;
    // Refuses a mismatch both ways: the serial number asked of an interface, and the interface
    // text asked of the device. A new interface request must be added to the condition above, or
    // it stalls here.
    if (interfaceRequest != toInterface)
        return EUsbStatus::Stall;
    return Answer(w.Take(), s.wLength, inData);
}

} // namespace

std::vector<uint8_t> DeviceDescriptor(const SIdentityValues& values)
{
    // Index 0 tells the host that there is no such string, so it does not ask for one.
    const uint8_t serial = values.serialString ? kStrSerial : 0;
    return CByteWriter()
        .U8(18).U8(1)          // bLength, DEVICE
        .U16LE(0x0200)         // bcdUSB 2.0
        .U8(0).U8(0).U8(0)     // class per interface
        .U8(64)                // bMaxPacketSize0
        .U16LE(kMakerVendorId).U16LE(kProductId)
        .U16LE(0x0100)         // bcdDevice
        .U8(kStrManufacturer).U8(kStrProduct).U8(serial)
        .U8(1)                 // bNumConfigurations
        .Take();
}

uint8_t ControlInterfaceNumber(const SIdentityValues& values)
{
    return values.traceInterfaceFirst ? kControlInterfaceAfterTrace : kControlInterface;
}

std::vector<uint8_t> ConfigurationDescriptor(const SIdentityValues& values)
{
    // Must match the number of endpoint descriptors written below, where the interrupt endpoint
    // depends on the same flag.
    const uint8_t endpoints = values.interruptEndpoint ? 3 : 2;
    const uint8_t interfaces = values.traceInterfaceFirst ? 2 : 1;
    const uint16_t trace = values.traceInterfaceFirst ? 9 + 7 : 0;
    // Configuration header 9, control interface 9 and 7 per endpoint: 39 bytes with three
    // endpoints, 32 with two. A trace interface adds 9 + 7 = 16, which makes 55 with three. A host
    // reads as many bytes as this total says, so it has to change with what is written below.
    const uint16_t total = static_cast<uint16_t>(9 + trace + 9 + endpoints * 7);
    const uint8_t interfaceString = values.serialString ? kStrInterface : 0;
    CByteWriter w;
    // Attributes 0x80 mean bus-powered without remote wakeup; the current is in units of 2 mA, so
    // 250 stands for 500 mA.
    w.U8(9).U8(2).U16LE(total).U8(interfaces).U8(kConfigurationValue).U8(0).U8(0x80).U8(250);
    if (values.traceInterfaceFirst) {
        // the trace interface: vendor-specific, one bulk IN endpoint, no string
        w.U8(9).U8(4).U8(kTraceInterface).U8(0).U8(1).U8(0xFF).U8(0).U8(0).U8(0)
            .U8(7).U8(5).U8(kTraceInEndpoint).U8(0x02).U16LE(static_cast<uint16_t>(kBulkPacketSize)).U8(0);
    }
    // the control interface: vendor-specific, two bulk endpoints and (normally) one interrupt IN
    w.U8(9).U8(4).U8(ControlInterfaceNumber(values)).U8(0).U8(endpoints).U8(0xFF).U8(0).U8(0).U8(interfaceString)
        .U8(7).U8(5).U8(kBulkOutEndpoint).U8(0x02).U16LE(static_cast<uint16_t>(kBulkPacketSize)).U8(0)
        .U8(7).U8(5).U8(kBulkInEndpoint).U8(0x02).U16LE(static_cast<uint16_t>(kBulkPacketSize)).U8(0);
    if (values.interruptEndpoint)
        w.U8(7).U8(5).U8(kInterruptInEndpoint).U8(0x03).U16LE(kInterruptPacketSize).U8(4);
    return w.Take();
}

std::string SerialText(uint32_t serialNumber)
{
    // Room for the 3-character prefix, the 10 digits of the largest 32-bit number and the final
    // zero. Eight digits are a minimum: 42 becomes 00000042, while a number above 99999999 is
    // shown in full.
    char text[16];
    std::snprintf(text, sizeof text, "Q7L%08u", static_cast<unsigned>(serialNumber));
    return text;
}

EUsbStatus AnswerControl(const SSetup& s, const SIdentityValues& values, std::vector<uint8_t>& inData)
{
    // Cleared first, so that a stall or a request without data never leaves an earlier answer
    // behind.
    inData.clear();
    if ((s.bmRequestType & 0x60) == kTypeVendor)
        return Vendor(s, values, inData);
    if ((s.bmRequestType & 0x60) != 0)
        return EUsbStatus::Stall; // no class requests
    // The whole byte is matched, direction and recipient together: 0x80 and 0x00 read from and
    // write to the device, 0x81 and 0x01 an interface, 0x02 writes to an endpoint.
    switch (s.bmRequestType) {
    case 0x80:
        if (s.bRequest == kGetDescriptor)
            return GetDescriptor(s, values, inData);
        if (s.bRequest == kGetConfiguration)
            return Answer({kConfigurationValue}, s.wLength, inData);
        // Both bytes are zero: not self-powered and no remote wakeup, in line with the attributes
        // in the configuration descriptor.
        if (s.bRequest == kGetStatus)
            return Answer({0, 0}, s.wLength, inData);
        return EUsbStatus::Stall;
    case 0x00:
        // Value 1 selects the only configuration and 0 is the standard way to leave it; other
        // values stall.
        if (s.bRequest == kSetConfiguration && (s.wValue == kConfigurationValue || s.wValue == 0))
            return EUsbStatus::Ok;
        return EUsbStatus::Stall;
    case 0x81:
        // The descriptors list only alternate setting 0 for an interface, so 0 is the answer here
        // and the only value accepted when setting it.
        if (s.bRequest == kGetInterface && KnownInterface(s.wIndex, values))
            return Answer({0}, s.wLength, inData);
        if (s.bRequest == kGetStatus && KnownInterface(s.wIndex, values))
            return Answer({0, 0}, s.wLength, inData);
        return EUsbStatus::Stall;
    case 0x01:
        if (s.bRequest == kSetInterface && KnownInterface(s.wIndex, values) && s.wValue == 0)
            return EUsbStatus::Ok;
        return EUsbStatus::Stall;
    case 0x02:
        // Feature 0 of an endpoint is its halt. The request is accepted only for endpoints that
        // the configuration descriptor lists under the same flags; this function just answers and
        // changes no halt itself.
        if (s.bRequest == kClearFeature && s.wValue == 0 &&
            (s.wIndex == kBulkOutEndpoint || s.wIndex == kBulkInEndpoint ||
             (s.wIndex == kInterruptInEndpoint && values.interruptEndpoint) ||
             (s.wIndex == kTraceInEndpoint && values.traceInterfaceFirst)))
            return EUsbStatus::Ok;
        return EUsbStatus::Stall;
    default:
        return EUsbStatus::Stall;
    }
}

} // namespace Lumo::Emulator
