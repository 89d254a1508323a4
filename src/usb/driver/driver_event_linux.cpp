#include "usb/driver/driver_event.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace Brom::USB::Driver {

CDriverEvent::CDriverEvent()
{
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        m_error = errno;
}

CDriverEvent::~CDriverEvent()
{
    if (m_fd >= 0)
        close(m_fd);
}

int32_t CDriverEvent::Set()
{
    const uint64_t one = 1;
    if (write(m_fd, &one, sizeof one) != sizeof one)
        return errno;
    return 0;
}

void CDriverEvent::Reset()
{
    uint64_t value = 0;
    // Non-blocking: an unsignalled event just returns EAGAIN.
    [[maybe_unused]] ssize_t n = read(m_fd, &value, sizeof value);
}

int CDriverEvent::WaitAny(std::span<CDriverEvent* const> events, int timeoutMs, int32_t& error)
{
    std::vector<pollfd> fds(events.size());
    for (size_t i = 0; i < events.size(); ++i)
        fds[i] = pollfd{events[i]->m_fd, POLLIN, 0};
    for (;;) {
        const int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return kFailed;
        }
        if (n == 0)
            return kTimeout;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) {
                error = EBADF;
                return kFailed;
            }
            if (fds[i].revents & POLLIN) {
                uint64_t value = 0;
                // Another waiter may have taken the signal first: wait again.
                if (read(fds[i].fd, &value, sizeof value) == sizeof value)
                    return static_cast<int>(i);
            }
        }
    }
}

} // namespace Brom::USB::Driver
