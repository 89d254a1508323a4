#pragma once
// The driver layer: everything the USB transport needs from the operating
// system, and nothing more. One abstract interface, one folder per backend
// (libusb/ for real instruments, emulated/ for the in-process emulated
// instrument). Nothing above this layer knows which backend runs.
//
// Errors are positive errno values (0 = success); their text is the
// platform's text for that number (strerror). Handles are small integers
// issued by the backend; kInvalidHandle is never a valid one.
//
// Threads: the transport calls the "GUI thread" operations from the GUI
// thread only; WaitCompletion runs on the transport's completion thread;
// ReadInterruptPacket runs on its listener thread. Every operation is safe
// against the others running concurrently on those threads. A backend may
// run its own callbacks (transfer ends, device changes) on any of those
// threads while it is inside one of its operations: the libusb backend runs
// them wherever libusb's events are handled, which is the completion thread
// and also the GUI thread inside Control(), ClearHalt() and Close(). Those
// callbacks only queue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/driver/driver_event.h"

namespace Brom::USB::Driver {

/// The maker's USB vendor id: the devices a backend lists, and what a
/// device's record holds until its device descriptor says otherwise.
constexpr uint16_t kMakerVendorId = 0x2B5F;

using Handle = int32_t;

/// How long a bulk OUT transfer may wait for the device to take it.
constexpr unsigned kWriteTimeoutMs = 10000;
constexpr Handle kInvalidHandle = -1;

/// The device interface classes the transport enumerates, in its order.
/// Which devices a backend lists under which class is the backend's table.
constexpr int kInterfaceClassCount = 4;

/// 8-byte USB setup packet; the 16-bit fields in host order (the backend
/// puts them on the wire little-endian).
struct SSetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

/// Outcome of Open.
enum class EOpenStatus {
    Ok = 0,          ///< handle is valid
    HeldByOther = 1, ///< another application holds the device (claimed/busy)
    NoPermission = 2,///< the user may not open the device (error = EACCES/EPERM)
    Failed = 3,      ///< any other failure (gone, I/O error, ...)
    KernelDriver = 4,///< a kernel driver is bound to the interface and could not be detached
};

struct SOpenResult {
    EOpenStatus status = EOpenStatus::Failed;
    int32_t error = 0;              ///< errno of the failure, 0 on success
    Handle handle = kInvalidHandle; ///< valid only when status == Ok
    /// HeldByOther: who holds it, where the system lets us see it
    /// ("name (process 1234)"); KernelDriver: the kernel driver's name.
    /// Empty when unknown.
    std::string holder;
};

/// Which string-descriptor index to ask for (the device's string indices).
enum class EStringIndex { Manufacturer = 0, Product = 1, Serial = 2, Interface = 3 };

/// Which transfer a completion belongs to.
enum class ETransfer : uint8_t { Read = 0, Write = 1 };

/// One finished bulk transfer (or a wake-up without one).
struct SCompletion {
    bool wake = false;       ///< true: no transfer, WakeCompletion was called
    uint32_t key = 0;        ///< the key given to Associate for the handle
    ETransfer transfer = ETransfer::Read;
    uint32_t bytes = 0;      ///< bytes transferred (may be > 0 even on error)
    int32_t error = 0;       ///< 0 = success; ECANCELED = cancelled; ENODEV = gone; other errno
};

/// Power events a platform may report.
enum class EPowerEvent {
    Suspend = 0,         ///< the system is about to sleep
    ResumeAutomatic = 1, ///< the system woke up
};

/// Receiver of device-change and power notifications.
/// Called on whichever thread the backend learns of the change: a thread of
/// its own, the completion thread, or (libusb's hotplug callbacks, run where
/// libusb's events are handled) the GUI thread inside Control(), ClearHalt()
/// or Close().
/// Implementations only queue work for the GUI thread: they must not call
/// back into the driver, and must not block.
class IDriverListener {
public:
    virtual void OnDeviceChange() = 0;
    virtual void OnPowerEvent(EPowerEvent event) = 0;

protected:
    ~IDriverListener() = default;
};

/// The driver interface. One instance per process (see Install/Current).
class IDriver {
public:
    virtual ~IDriver() = default;

    /// Backend name for diagnostics ("libusb", "emulated").
    virtual std::string BackendName() const = 0;

    /// Paths of the present device interfaces of one class (0..3), in a
    /// stable order. A path names one interface of one device at one bus
    /// address: it changes whenever the device re-enumerates.
    /// GUI thread. Returns false with `error` set when listing failed.
    virtual bool Enumerate(int interfaceClass, std::vector<std::string>& paths, int32_t& error) = 0;

    /// The USB port a path's device is plugged into, as "<bus>-<port>[.<port>...]"
    /// (e.g. "1-2.4"): unlike the path it stays the same when the device
    /// reboots. Empty for a path this backend does not know how to read
    /// (the default for a backend without locations).
    /// Any thread; does not touch the device.
    virtual std::string Location(const std::string& /*path*/) const { return {}; }

    /// Opens a path, for querying (forPort false: only control transfers and
    /// the identity calls; a backend that can tell refuses a device another
    /// application holds, HeldByOther, before anything is sent) or as the
    /// port (forPort true: exclusive; bulk, interrupt and control
    /// transfers). GUI thread.
    virtual SOpenResult Open(const std::string& path, bool forPort) = 0;

    /// Closes a handle. Transfers still outstanding complete with ECANCELED
    /// before the handle is released. GUI thread; blocks until they have
    /// completed, at most about 5 s (then ETIMEDOUT, and the backend keeps
    /// the handle's transfers for as long as it lives). Returns 0 or errno.
    virtual int32_t Close(Handle handle) = 0;

    // --- identity (GUI thread; each returns 0 or errno) ---

    /// Name of the kernel/user-space driver serving the device.
    virtual int32_t DriverName(Handle handle, std::string& name) = 0;
    /// String-descriptor index for a device string.
    virtual int32_t StringIndex(Handle handle, EStringIndex which, uint8_t& index) = 0;
    /// Interface number of the control (vendor-specific) interface.
    virtual int32_t InterfaceNumber(Handle handle, uint16_t& number) = 0;

    /// Control transfer with an IN data stage of at most setup.wLength bytes
    /// into `data` (which holds at least wLength bytes). Returns the number of
    /// data bytes received, or -1 with `error` set (EPIPE = stall).
    /// GUI thread; blocks until done (bounded by the backend, ~1 s).
    virtual int32_t Control(Handle handle, const SSetupPacket& setup, uint8_t* data, int32_t& error) = 0;

    // --- bulk transfers and completions ---

    /// Ties a port handle to the completion wait: its transfers complete with
    /// `key`. GUI thread. Returns 0 or errno.
    virtual int32_t Associate(Handle handle, uint32_t key) = 0;

    /// Starts the one bulk IN read of the handle into the caller's buffer
    /// (kept alive until its completion). One completed read = one transfer
    /// from the device. GUI thread. Returns 0 (completion follows on
    /// WaitCompletion) or errno (nothing started; EBUSY if a read is in flight).
    virtual int32_t SubmitRead(Handle handle, uint8_t* buffer, uint32_t size) = 0;

    /// Starts the one bulk OUT write of the handle from the caller's buffer
    /// (kept alive until its completion); one call = one transfer. A write
    /// the device has not taken after kWriteTimeoutMs ends with ETIMEDOUT.
    /// GUI thread. Returns 0 (completion follows) or errno (EBUSY if a write
    /// is in flight).
    virtual int32_t SubmitWrite(Handle handle, const uint8_t* data, uint32_t size) = 0;

    /// Cancels the handle's outstanding bulk transfers; each completes with
    /// ECANCELED. GUI thread. Returns 0 or errno.
    virtual int32_t Cancel(Handle handle) = 0;

    /// Clears a halt (stall) of the handle's bulk IN (Read) or OUT (Write)
    /// endpoint, so that the next transfer on it can go through. No transfer
    /// of that endpoint may be in flight. GUI thread; blocks for one control
    /// transfer. Returns 0 or errno.
    virtual int32_t ClearHalt(Handle handle, ETransfer endpoint) = 0;

    /// Blocks until a transfer of any associated handle completes, or until
    /// WakeCompletion. Completion thread only. Returns false on a failure of
    /// the wait itself (error set), true with `out` filled otherwise.
    virtual bool WaitCompletion(SCompletion& out, int32_t& error) = 0;

    /// Makes one WaitCompletion return with out.wake = true. Any thread.
    virtual void WakeCompletion() = 0;

    // --- interrupt packets ---

    /// From now on, every interrupt packet of the handle is queued and
    /// `event` is set. Unregister stops that. A device without an interrupt
    /// IN endpoint registers too, and never sets the event. GUI thread.
    /// Return 0 or errno.
    virtual int32_t RegisterEvent(Handle handle, CDriverEvent* event) = 0;
    virtual int32_t UnregisterEvent(Handle handle, CDriverEvent* event) = 0;

    /// Takes one queued interrupt packet (at most `size` bytes) into `buffer`.
    /// Returns its length, 0 when the queue is empty, -1 with `error` set
    /// when the interrupt pipe has stopped (and for as long as it stays
    /// stopped). Listener thread (and the GUI thread at open).
    virtual int32_t ReadInterruptPacket(Handle handle, uint8_t* buffer, uint32_t size, int32_t& error) = 0;

    // --- notifications ---

    /// Sets (or clears, with null) the receiver of device-change and power
    /// notifications. GUI thread. Blocks while a notification is being
    /// delivered; once it returns the previous listener is not called again.
    /// The listener must outlive its registration.
    virtual void SetListener(IDriverListener* listener) = 0;
};

/// Installs the process-wide driver (before the USB transport starts) and
/// returns the previous one. GUI thread.
std::shared_ptr<IDriver> Install(std::shared_ptr<IDriver> driver);

/// The process-wide driver; null when none is installed.
std::shared_ptr<IDriver> Current();

/// The platform's text for an errno value (thread-safe; its own string).
/// Defined per platform (driver_error_<platform>.cpp).
std::string ErrorText(int32_t error);

/// Whether `error`, ending a transfer, says that the device has left or that
/// its handle is closing (the transfer is not to be retried). Any thread.
bool IsDeviceGone(int32_t error);

} // namespace Brom::USB::Driver
