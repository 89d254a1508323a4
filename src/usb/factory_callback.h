#pragma once
// How the USB manager reports devices to the stream factory.

#include "usb/result.h"

namespace Brom::USB {

class IFactoryCallback {
public:
    /// A new device was queried and sits in that slot. GUI thread.
    virtual void DeviceArrived(int index) = 0;
    /// The device of that slot is gone and the slot has been freed. GUI thread.
    virtual void DeviceRemoved(int index) = 0;
    /// A device cannot be used: kResultDeviceBusy (held by another
    /// application) or kResultOpenFailed (the user may not open it). GUI
    /// thread.
    virtual void DeviceError(int index, const SUSBResult& result) = 0;
    /// An error without a slot (kResultUndefinedProduct, kResultWaitFailed,
    /// kResultDeviceListFailed). GUI thread, or the listener thread for
    /// kResultWaitFailed.
    virtual void ManagerError(const SUSBResult& result) = 0;

protected:
    ~IFactoryCallback() = default;
};

} // namespace Brom::USB
