// A small program that speaks to a USB device node directly, for the
// lumo-virtual tests:
//   usbfs_client bad-urb NODE   hands the node a URB whose buffer is at an
//                               address it cannot read; umockdev's preload ends
//                               the program in the middle of the request, as a
//                               process killed mid-transfer ends
//   usbfs_client claim NODE [die|hold]
//                               claims interface 0 and prints "claimed" or
//                               "busy"; with "die", then kills itself without
//                               releasing or closing anything; with "hold",
//                               keeps the claim for two seconds
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int fd = ::open(argv[2], O_RDWR);
    if (fd < 0) {
        std::perror(argv[2]);
        return 2;
    }
    if (std::strcmp(argv[1], "bad-urb") == 0) {
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.endpoint = 0;
        urb.buffer = reinterpret_cast<void*>(8);
        urb.buffer_length = 8;
        std::printf("submit: %d\n", ::ioctl(fd, USBDEVFS_SUBMITURB, &urb));
        return 0;
    }
    if (std::strcmp(argv[1], "claim") == 0) {
        unsigned int interfaceNumber = 0;
        const int result = ::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interfaceNumber);
        std::printf("%s\n", result == 0 ? "claimed" : errno == EBUSY ? "busy" : std::strerror(errno));
        std::fflush(stdout);
        if (argc > 3 && std::strcmp(argv[3], "die") == 0)
            ::raise(SIGKILL);
        if (argc > 3 && std::strcmp(argv[3], "hold") == 0)
            ::sleep(2);
        return result == 0 ? 0 : 1;
    }
    return 2;
}
