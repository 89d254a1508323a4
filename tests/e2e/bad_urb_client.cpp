// A program that hands the USB device node a URB whose buffer is at an
// address it cannot read. umockdev's preload ends it in the middle of the
// request, as a process killed mid-transfer ends: run under lumo-virtual to
// show that the instrument's server survives that.
// Usage: bad_urb_client /dev/bus/usb/BBB/DDD
#include <cstdio>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int fd = ::open(argv[1], O_RDWR);
    if (fd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = 0;
    urb.buffer = reinterpret_cast<void*>(8);
    urb.buffer_length = 8;
    const int result = ::ioctl(fd, USBDEVFS_SUBMITURB, &urb);
    std::printf("submit: %d\n", result);
    ::close(fd);
    return 0;
}
