// The identity query against a device whose every answer comes from the
// input: descriptors, string descriptors and vendor requests answered in
// full, short, empty, stalled or failed, over a driver that also fails its
// open and identity calls as told.
//
// Input layout:
//   byte 0  interface class: value % 6 (4 and 5 stand for classes outside
//           the table: 4 and -1)
//   byte 1  bits 0-1: open outcome (Ok, HeldByOther, NoPermission, Failed)
//           bit 2: the driver name cannot be read
//           bit 3: the driver name starts with the one that answers no queries
//           bit 4: the interface number cannot be read
//           bit 5: close fails
//           bit 6: the record starts marked as denied
//   byte 2  interface number
//   byte 3  bits 0-3: string indices (manufacturer, product, serial,
//           interface) that cannot be read
//   then one answer per control transfer, in the order they are made:
//     mode % 4 == 0  all wLength bytes, taken from the input
//     mode % 4 == 1  a stall (EPIPE)
//     mode % 4 == 2  a timeout (ETIMEDOUT): the query asks nothing more
//     mode % 4 == 3  a short answer: the next byte is the count (cut to
//                    wLength), then that many bytes
//   Answers run out as zeros; once the input is spent every request stalls.
//
// Checked: the driver sees only what a query may do (an open for querying,
// identity calls and control transfers on that handle, one close, no bulk
// or event calls), nothing after a request that timed out (and the result
// says so), and every buffer holds its wLength bytes; a failed open
// leaves the record as it was; a finished query keeps the slot and the
// denied mark and fills the texts with what a string descriptor can hold.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "usb/device_query.h"
#include "usb/driver/driver.h"

namespace {

namespace Drv = Brom::USB::Driver;

constexpr const char* kPath = "fuzz:1@7";
constexpr Drv::Handle kHandle = 9;
constexpr int32_t kOpenError = EBUSY;

volatile uint8_t g_sink = 0;

// Reads the input front to back; zeros once it is spent.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

class CFuzzDriver final : public Drv::IDriver {
public:
    CFuzzDriver(CInput& input, uint8_t flags, uint8_t interfaceNumber, uint8_t stringFailures)
        : m_input(input), m_flags(flags), m_interfaceNumber(interfaceNumber), m_stringFailures(stringFailures)
    {
    }

    int opens = 0;
    int closes = 0;
    bool open = false;
    bool timedOut = false; ///< a control transfer was answered with a timeout

    std::string BackendName() const override { return "fuzz"; }
    bool Enumerate(int, std::vector<std::string>&, int32_t&) override { __builtin_trap(); }

    Drv::SOpenResult Open(const std::string& path, bool forPort) override
    {
        if (path != kPath || forPort || open)
            __builtin_trap();
        ++opens;
        Drv::SOpenResult result;
        result.status = static_cast<Drv::EOpenStatus>(m_flags & 3);
        if (result.status == Drv::EOpenStatus::Ok) {
            result.handle = kHandle;
            open = true;
        } else {
            result.error = kOpenError;
        }
        return result;
    }

    int32_t Close(Drv::Handle handle) override
    {
        Check(handle);
        open = false;
        ++closes;
        return (m_flags & 0x20) != 0 ? EIO : 0;
    }

    int32_t DriverName(Drv::Handle handle, std::string& name) override
    {
        Check(handle);
        if ((m_flags & 0x04) != 0)
            return EIO;
        name = (m_flags & 0x08) != 0 ? "TESSLUSB2" : "lumo-fuzz";
        return 0;
    }

    int32_t StringIndex(Drv::Handle handle, Drv::EStringIndex which, uint8_t& index) override
    {
        Check(handle);
        const int bit = static_cast<int>(which);
        if (bit < 0 || bit > 3)
            __builtin_trap();
        if ((m_stringFailures >> bit) & 1)
            return EIO;
        index = static_cast<uint8_t>(bit + 1);
        return 0;
    }

    int32_t InterfaceNumber(Drv::Handle handle, uint16_t& number) override
    {
        Check(handle);
        if ((m_flags & 0x10) != 0)
            return EIO;
        number = m_interfaceNumber;
        return 0;
    }

    int32_t Control(Drv::Handle handle, const Drv::SSetupPacket& setup, uint8_t* data, int32_t& error) override
    {
        Check(handle);
        if ((setup.bmRequestType & 0x80) == 0 || data == nullptr)
            __builtin_trap(); // the query only reads
        if (timedOut)
            __builtin_trap(); // asked on after a request timed out
        // The caller promises wLength bytes: touch the last one.
        if (setup.wLength > 0)
            g_sink = g_sink + data[setup.wLength - 1];
        if (m_input.Empty()) {
            error = EPIPE;
            return -1;
        }
        const uint8_t mode = m_input.Byte();
        uint16_t count = setup.wLength;
        switch (mode % 4) {
        case 0:
            break;
        case 1:
            error = EPIPE;
            return -1;
        case 2:
            error = ETIMEDOUT;
            timedOut = true;
            return -1;
        case 3:
            count = std::min<uint16_t>(m_input.Byte(), setup.wLength);
            break;
        }
        for (uint16_t i = 0; i < count; ++i)
            data[i] = m_input.Byte();
        return count;
    }

    int32_t Associate(Drv::Handle, uint32_t) override { __builtin_trap(); }
    int32_t SubmitRead(Drv::Handle, uint8_t*, uint32_t) override { __builtin_trap(); }
    int32_t SubmitWrite(Drv::Handle, const uint8_t*, uint32_t) override { __builtin_trap(); }
    int32_t Cancel(Drv::Handle) override { __builtin_trap(); }
    int32_t ClearHalt(Drv::Handle, Drv::ETransfer) override { __builtin_trap(); }
    bool WaitCompletion(Drv::SCompletion&, int32_t&) override { __builtin_trap(); }
    void WakeCompletion() override { __builtin_trap(); }
    int32_t RegisterEvent(Drv::Handle, Drv::CDriverEvent*) override { __builtin_trap(); }
    int32_t UnregisterEvent(Drv::Handle, Drv::CDriverEvent*) override { __builtin_trap(); }
    int32_t ReadInterruptPacket(Drv::Handle, uint8_t*, uint32_t, int32_t&) override { __builtin_trap(); }
    void SetListener(Drv::IDriverListener*) override { __builtin_trap(); }

private:
    void Check(Drv::Handle handle) const
    {
        if (handle != kHandle || !open)
            __builtin_trap(); // a call on a handle that is not open
    }

    CInput& m_input;
    const uint8_t m_flags;
    const uint8_t m_interfaceNumber;
    const uint8_t m_stringFailures;
};

bool SameRecord(const Brom::USB::CUSBDeviceInfo& a, const Brom::USB::CUSBDeviceInfo& b)
{
    return a.firmwareKind == b.firmwareKind && a.interfaceNumber == b.interfaceNumber && a.value0 == b.value0 &&
           a.value1 == b.value1 && a.osKind == b.osKind && a.buildKind == b.buildKind &&
           a.interfaceText == b.interfaceText && a.vendorId == b.vendorId && a.productId == b.productId &&
           a.osVersion == b.osVersion && a.osBuild == b.osBuild && a.maxMessageSize == b.maxMessageSize &&
           a.usesEvents == b.usesEvents && a.interfaceName == b.interfaceName &&
           a.manufacturer == b.manufacturer && a.productName == b.productName &&
           a.serialNumber == b.serialNumber && a.slot == b.slot && a.openDenied == b.openDenied;
}

// A string descriptor holds at most (255 - 2) / 2 characters.
void CheckDescriptorText(const std::string& text)
{
    if (text.size() > 126 || text.find('\0') != std::string::npos)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static wxInitializer initializer;
    if (!initializer.IsOk())
        __builtin_trap();
    // Logging off: the query's traces carry a fixed step name and the
    // driver's error text, never bytes of the input, yet building each
    // record (a time stamp, two hash maps, a few strings) took most
    // of every execution. With logging off the trace arguments are not
    // even evaluated.
    wxLog::EnableLogging(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CInput input(data, size);
    const uint8_t classByte = input.Byte() % 6;
    const int interfaceClass = classByte == 5 ? -1 : classByte;
    const uint8_t flags = input.Byte();
    const uint8_t interfaceNumber = input.Byte();
    const uint8_t stringFailures = input.Byte();
    CFuzzDriver driver(input, flags, interfaceNumber, stringFailures);

    Brom::USB::CUSBDeviceInfo info(3);
    info.openDenied = (flags & 0x40) != 0;
    info.interfaceText = "before";
    info.osVersion = 77;
    const Brom::USB::CUSBDeviceInfo before = info;
    int32_t error = -5;
    const Brom::USB::EQueryResult result = Brom::USB::QueryDevice(driver, kPath, interfaceClass, info, error);

    if (driver.open)
        __builtin_trap(); // the query handle is left open
    const bool inTable = interfaceClass >= 0 && interfaceClass < 4;
    if (!inTable) {
        if (result != Brom::USB::EQueryResult::NotUsable || driver.opens != 0 || !SameRecord(info, before))
            __builtin_trap();
        return 0;
    }
    if (driver.opens != 1)
        __builtin_trap();
    switch (result) {
    case Brom::USB::EQueryResult::Queried:
    case Brom::USB::EQueryResult::TimedOut:
        if ((result == Brom::USB::EQueryResult::TimedOut) != driver.timedOut)
            __builtin_trap();
        if ((flags & 3) != 0 || driver.closes != 1 || error != 0 || info.slot != before.slot ||
            info.openDenied != before.openDenied)
            __builtin_trap();
        CheckDescriptorText(info.manufacturer);
        CheckDescriptorText(info.productName);
        CheckDescriptorText(info.interfaceName);
        CheckDescriptorText(info.serialNumber);
        if (info.interfaceText.size() > 255 || info.interfaceText.find('\0') != std::string::npos)
            __builtin_trap();
        break;
    case Brom::USB::EQueryResult::HeldByOther:
    case Brom::USB::EQueryResult::NotUsable:
    case Brom::USB::EQueryResult::NoPermission: {
        const Drv::EOpenStatus expected = result == Brom::USB::EQueryResult::HeldByOther ? Drv::EOpenStatus::HeldByOther
                                          : result == Brom::USB::EQueryResult::NoPermission
                                              ? Drv::EOpenStatus::NoPermission
                                              : Drv::EOpenStatus::Failed;
        if (static_cast<Drv::EOpenStatus>(flags & 3) != expected || driver.closes != 0 || error != kOpenError ||
            !SameRecord(info, before))
            __builtin_trap();
        break;
    }
    }
    return 0;
}
