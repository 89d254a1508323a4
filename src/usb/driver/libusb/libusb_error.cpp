/*
 * Two stateless switches map libusb return codes and transfer statuses to errno. They agree where
 * the outcomes match, such as EPIPE for a stall and ENODEV for a lost device, so callers can treat
 * immediate and asynchronous failures alike. Values outside the listed cases end as EIO.
 */
#include "usb/driver/libusb/libusb_error.h"

#include <cerrno>

namespace Brom::USB::Driver {

int32_t ErrnoFromLibusb(int code)
{
    // A byte count such as 18 is success too, so only negative codes reach the switch.
    if (code >= 0)
        return 0;
    switch (static_cast<libusb_error>(code)) {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_IO:
        return EIO;
    case LIBUSB_ERROR_INVALID_PARAM:
        return EINVAL;
    case LIBUSB_ERROR_ACCESS:
        return EACCES;
    case LIBUSB_ERROR_NO_DEVICE:
        return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND:
        return ENOENT;
    case LIBUSB_ERROR_BUSY:
        return EBUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return EOVERFLOW;
    case LIBUSB_ERROR_PIPE:
        return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED:
        return EINTR;
    case LIBUSB_ERROR_NO_MEM:
        return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    case LIBUSB_ERROR_OTHER:
        return EIO;
    }
    return EIO; // a code this libusb version does not name
}

int32_t ErrnoFromTransferStatus(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_ERROR:
        return EIO;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return ETIMEDOUT;
    // Kept apart from real failures: InterruptDone does not stop the packet queue for it.
    case LIBUSB_TRANSFER_CANCELLED:
        return ECANCELED;
    case LIBUSB_TRANSFER_STALL:
        return EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return ENODEV;
    case LIBUSB_TRANSFER_OVERFLOW:
        return EOVERFLOW;
    }
    return EIO;
}

} // namespace Brom::USB::Driver
