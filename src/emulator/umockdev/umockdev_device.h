#pragma once
// Serves a USB device model (the emulated instrument) as a real USB device
// node to libusb, through umockdev: to libusb in this process (the libusb
// backend's tests) or in a child process that inherits the testbed (the
// lumo-virtual tool). This process must run under umockdev's preload
// (umockdev-wrapper, or LD_PRELOAD of libumockdev-preload.so.0): umockdev
// sends the device's uevents through libudev, which sees the testbed only
// under the preload. Create this before libusb starts. Test and tool
// support only: the program that updates instruments never links it.
//
// umockdev emulates /sys and /dev/bus/usb; this class adds the device to the
// testbed (sysfs attributes with the model's descriptors) and answers the
// usbdevfs ioctls that libusb issues on the node (capabilities, claim and
// release, submit, reap and discard of URBs) from the model. It follows the
// model on the bus: when the model leaves (unplug, reboot) the node goes away
// with a "remove" uevent, and when it comes back it gets a node at its new
// address with an "add" uevent, which libusb's hotplug reports.
//
// The node is a FIFO whose readiness this class controls, so that libusb's
// event loop sleeps while no URB is ready to reap.
//
// A descriptor that is closed, or whose process dies, gives up its claims and
// its URBs, as the kernel does (seen at the next request on any descriptor)
// once umockdev reports it gone; since umockdev learns of a killed process
// a little late, a claim of an interface that another descriptor holds is
// answered EBUSY only once that holder is still there after a short grace
// (kClaimGrace). Not emulated: umockdev may go on reporting
// a process that was killed with an IN URB pending as connected; its claim
// then lasts until the device leaves the bus.
// A request whose memory cannot be read (its process died in it) is
// answered EFAULT.
//
// Threads: ioctls are answered on umockdev's worker thread; bus changes of
// the model are applied to the testbed on a thread of this class; the other
// operations are for the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "usb/driver/emulated/usb_device_model.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GSource GSource;

namespace Lumo::Emulator {

class CUmockdevDevice final : public IUsbDeviceObserver {
public:
    /// True when the process runs under umockdev's preload.
    static bool Available();

    /// Puts the model (attached or not) on a new testbed. The model must
    /// outlive this object.
    explicit CUmockdevDevice(IUsbDeviceModel& model);
    /// Removes the device and the testbed. Every libusb handle on it must be
    /// closed, and libusb ended, before.
    ~CUmockdevDevice();
    CUmockdevDevice(const CUmockdevDevice&) = delete;
    CUmockdevDevice& operator=(const CUmockdevDevice&) = delete;

    /// Returns once every bus change of the model so far is on the testbed.
    void Sync();

    /// The testbed's root folder (what UMOCKDEV_DIR names for a child
    /// process that should see the device).
    const std::string& RootDir() const { return m_root; }

    /// Device node of the model's current address ("/dev/bus/usb/001/002"),
    /// empty while it is off the bus.
    std::string DevNode() const;

    /// Mode bits of the current device node (e.g. 0 to deny everyone).
    bool SetNodeMode(unsigned mode);

    /// Binds a kernel driver to an interface, as the kernel does for a
    /// device that a generic driver matches. `detachable` false: it cannot be
    /// set aside from user space (the disconnect ioctls fail with EPERM).
    void BindKernelDriver(uint8_t interfaceNumber, const std::string& name, bool detachable = true);
    /// The kernel driver has the interface now (not detached).
    bool KernelDriverBound(uint8_t interfaceNumber) const;
    /// USBDEVFS_CLEAR_HALT requests answered.
    uint64_t HaltsCleared() const;

    /// The host goes to sleep and wakes up again: every URB still waiting
    /// on the device (bulk and interrupt IN) ends with -ESHUTDOWN, as usbfs
    /// ends them at a system suspend, and the device stays at its address
    /// with no uevent at all. Returns how many URBs it ended.
    size_t SleepAndWake();
    /// URBs completed and not yet reaped by libusb (all clients).
    size_t UrbsToReap() const;

    /// URBs submitted so far (all nodes), and ioctls answered.
    uint64_t SubmittedUrbs() const;
    uint64_t Ioctls() const;

    // --- IUsbDeviceObserver (the model's thread) ---
    void OnDetached(uint8_t oldAddress) override;
    void OnAttached(uint8_t address) override;
    void OnBulkInReady() override;
    void OnInterruptReady() override;

private:
    struct SClient {
        uint8_t address = 0;
        std::deque<UMockdevIoctlData*> pending;   // IN URBs waiting for data (owned refs)
        std::deque<UMockdevIoctlData*> completed; // to be reaped (owned refs)
        std::set<uint8_t> claimed;
        UMockdevIoctlClient* client = nullptr; // owned ref: tells whether it is still open
    };
    struct SKernelDriver {
        std::string name;
        bool detachable = true;
        bool detached = false;
    };
    /// A claim of an interface that another descriptor holds. umockdev
    /// learns that a killed process's descriptor closed a little after the
    /// kernel would have released its claim: the claim is tried again until
    /// kClaimGrace has passed, and only then refused.
    struct SWaitingClaim {
        uint64_t id = 0;                       // the claiming descriptor's number
        UMockdevIoctlClient* client = nullptr; // owned ref
        uint8_t itf = 0;
        std::chrono::steady_clock::time_point until;
    };
    static constexpr std::chrono::milliseconds kClaimGrace{500};
    static constexpr unsigned kClaimRetryMs = 10;
    struct SBusChange {
        bool attach = false;
        uint8_t address = 0;
    };

    static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

    // Worker thread, m_mutex held.
    bool HandleIoctl(UMockdevIoctlClient* client);
    void ForgetClosed();
    /// Answers a request whose memory cannot be read; returns true.
    static bool Unreadable(UMockdevIoctlClient* client);
    void Submit(UMockdevIoctlClient* client, SClient& state);
    void Reap(UMockdevIoctlClient* client, SClient& state);
    void Discard(UMockdevIoctlClient* client, SClient& state);
    void Claim(UMockdevIoctlClient* client, SClient& state, bool claim);
    void ClaimNumber(UMockdevIoctlClient* client, SClient& state, unsigned int itf, bool claim);
    /// Another descriptor on `address` has claimed `itf`.
    bool ClaimedByAnother(const SClient& state, uint8_t itf) const;
    /// Parks the claim until its holder may be seen gone; false when no
    /// timer can run on this thread (the claim is refused at once then).
    bool WaitForHolder(UMockdevIoctlClient* client, uint8_t itf);
    /// The timer on umockdev's worker thread: tries the waiting claims again.
    static int OnClaimTimer(void* self);
    /// Tries each waiting claim; answers those that got the interface, lost
    /// their descriptor's device, or ran out of time.
    void RetryClaims();
    SKernelDriver* BoundDriver(unsigned int interfaceNumber);
    void GetDriver(UMockdevIoctlClient* client);
    void DisconnectClaim(UMockdevIoctlClient* client, SClient& state);
    void DriverIoctl(UMockdevIoctlClient* client);
    void ServiceNode(uint8_t address);
    bool TryIn(uint8_t address, UMockdevIoctlData* urb);
    void UpdateReadiness(uint8_t address);
    bool OnBus(uint8_t address) const;

    // FIFO readiness (m_mutex held): drained = libusb should reap.
    void Wake(uint8_t address);
    void Sleep(uint8_t address);

    // Bus thread.
    void BusLoop();
    void Attach(uint8_t address);
    void Detach(uint8_t address);
    std::string SysPath() const;
    static std::string NodeName(uint8_t bus, uint8_t address);

    IUsbDeviceModel& m_model;
    const uint8_t m_bus;
    UMockdevTestbed* m_testbed = nullptr;
    UMockdevIoctlBase* m_handler = nullptr;
    std::string m_root;

    mutable std::mutex m_mutex;
    std::map<uint64_t, SClient> m_clients; // by client number
    std::deque<SWaitingClaim> m_waitingClaims;
    GSource* m_claimTimer = nullptr; // owned ref, while claims wait
    uint64_t m_nextClient = 0;
    std::map<uint8_t, int> m_fifos; // address -> our descriptor of its node's FIFO
    uint64_t m_submitted = 0;
    uint64_t m_haltsCleared = 0;
    std::map<uint8_t, SKernelDriver> m_kernelDrivers;
    uint64_t m_ioctls = 0;

    std::mutex m_busMutex;
    std::condition_variable m_busChanged;
    std::deque<SBusChange> m_busChanges;
    bool m_busBusy = false;
    bool m_busStop = false;
    std::thread m_busThread;
};

} // namespace Lumo::Emulator
