#pragma once
// A USB device as the emulated driver backend drives it: what a host
// controller would see on the bus, and nothing of any host-side driver. The
// backend owns this interface; device models implement it (the emulated
// instrument, whose namespace the names keep, and the tests' model of the
// kernel driver). Two servers use it: the in-process emulated driver backend,
// and a usbdevfs node served through umockdev under the libusb backend. Both
// speak to the device only through this interface.
//
// Threads: every operation is thread-safe and may be called from any thread.
// No operation blocks on the device's timing: a reply that is not ready yet is
// reported as NothingYet and announced later through IUsbDeviceObserver.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Lumo::Emulator {

/// Endpoint addresses of the control interface.
constexpr uint8_t kBulkOutEndpoint = 0x01;
constexpr uint8_t kBulkInEndpoint = 0x81;
constexpr uint8_t kInterruptInEndpoint = 0x82;
/// Length of every interrupt IN packet.
constexpr size_t kInterruptPacketSize = 16;
/// wMaxPacketSize of the bulk endpoints (high speed).
constexpr size_t kBulkPacketSize = 512;

/// 8-byte USB setup packet, fields in host order (little-endian on the wire).
struct SSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

/// Outcome of one transfer at the device.
enum class EUsbStatus {
    Ok = 0,         ///< done; data (if any) delivered
    NothingYet = 1, ///< IN endpoint has nothing to send now (the host keeps polling)
    Stall = 2,      ///< the device stalled the request (unsupported / malformed)
    Gone = 3,       ///< not on the bus at that address (unplugged, rebooting, re-enumerated)
    Busy = 4,       ///< ClaimInterface: another application holds the interface
    Overflow = 5,   ///< BulkIn/InterruptIn: the next packet is longer than the host's buffer (packet dropped)
    /// The device no longer answers properly (it is leaving the bus
    /// electrically; the hub has not noticed yet): the host controller sees
    /// a bad CRC, a bit-stuffing error or no handshake.
    TransactionError = 6,
};

/// Receives the device's bus events and IN readiness. Called on the device's
/// own thread, or on the thread that called Plug/Unplug of the concrete model,
/// with the model's observer lock held (that is how RemoveObserver knows no
/// call is running) and no other lock of the model: the receiver may call back
/// into the model's transfers, but must not add or remove observers from
/// inside a call, nor wait for a thread that does.
class IUsbDeviceObserver {
public:
    /// The device left the bus (unplugged, or rebooting). Every transfer to
    /// `oldAddress` fails with Gone from now on.
    virtual void OnDetached(uint8_t oldAddress) = 0;
    /// The device is on the bus at `address` (a new one after every
    /// re-enumeration).
    virtual void OnAttached(uint8_t address) = 0;
    /// BulkIn has a frame to hand out now, or answers otherwise than it did
    /// (a transaction error): the host polls it again.
    virtual void OnBulkInReady() = 0;
    /// InterruptIn has a packet to hand out now, or answers otherwise than it
    /// did.
    virtual void OnInterruptReady() = 0;

protected:
    ~IUsbDeviceObserver() = default;
};

/// The device. Every transfer names the bus address it is sent to; a transfer
/// to any address but the current one fails with Gone, so a host that still
/// talks to the device it knew before a reboot learns that it is gone.
class IUsbDeviceModel {
public:
    virtual ~IUsbDeviceModel() = default;

    // --- bus ---

    /// True while the device is on the bus.
    virtual bool IsAttached() const = 0;
    /// Bus number (constant).
    virtual uint8_t BusNumber() const = 0;
    /// Current device address 1..127; 0 while detached.
    virtual uint8_t Address() const = 0;
    /// The 18-byte device descriptor.
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    /// The full configuration descriptor (configuration, interface, endpoints).
    virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;

    // --- endpoint 0 ---

    /// One control transfer. For IN requests `inData` receives at most
    /// setup.wLength bytes; for OUT requests `outData` holds the data stage.
    /// Returns Ok, Stall, Gone or NothingYet: the device does not answer this
    /// request at all (it NAKs until the host gives up: a timeout).
    virtual EUsbStatus Control(uint8_t address, const SSetup& setup, std::span<const uint8_t> outData,
                               std::vector<uint8_t>& inData) = 0;

    /// Claims the control interface for one host application. Returns Ok,
    /// Busy (someone else holds it), Stall (no such interface) or Gone.
    virtual EUsbStatus ClaimInterface(uint8_t address, uint8_t interfaceNumber) = 0;
    /// Releases a claim made with ClaimInterface. Ok, Stall or Gone.
    virtual EUsbStatus ReleaseInterface(uint8_t address, uint8_t interfaceNumber) = 0;

    // --- data endpoints ---

    /// One bulk OUT transfer as the host controller puts it on the bus:
    /// packets of kBulkPacketSize bytes, the last one short. A transfer whose
    /// length is a non-zero multiple of the packet size has no short packet
    /// at its end unless the host adds a zero-length one (`zeroPacket`); the
    /// device then cannot tell where it ends and takes the next transfer as
    /// more of the same. Returns Ok (accepted by the device; whatever the
    /// device makes of it), NothingYet (the device NAKs: nothing was taken,
    /// and it will not take this transfer), Stall (the endpoint is halted
    /// until the host clears it; the transfer was not taken),
    /// TransactionError or Gone.
    virtual EUsbStatus BulkOut(uint8_t address, std::span<const uint8_t> data, bool zeroPacket) = 0;

    /// Takes the next bulk IN transfer (one frame) if one is ready.
    /// Returns Ok with `frame` filled, NothingYet, Overflow (longer than
    /// `maxLength`; the frame is lost, as on a real bus), Stall (the endpoint
    /// is halted until the host clears it with CLEAR_FEATURE(ENDPOINT_HALT);
    /// the frame waits) or Gone.
    virtual EUsbStatus BulkIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& frame) = 0;

    /// Takes the next interrupt IN packet (kInterruptPacketSize bytes) if one
    /// is ready. Same results as BulkIn.
    virtual EUsbStatus InterruptIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& packet) = 0;

    // --- notifications ---

    /// Adds / removes a receiver of bus events. RemoveObserver returns only
    /// when no call to that observer is running any more.
    virtual void AddObserver(IUsbDeviceObserver* observer) = 0;
    virtual void RemoveObserver(IUsbDeviceObserver* observer) = 0;
};

} // namespace Lumo::Emulator
