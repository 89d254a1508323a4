/*
 * Builds the waitable event on an eventfd, whose kernel counter is the signalled state: nonzero
 * means signalled. Set adds to the counter, while Reset and a successful WaitAny read it back to
 * zero, which gives the auto-reset behaviour. WaitAny polls the descriptors together and then
 * claims one by reading it.
 */
#include "usb/driver/driver_event.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace Brom::USB::Driver {

CDriverEvent::CDriverEvent()
{
    // Non-blocking because Reset and WaitAny may read a counter that is already zero, where a
    // blocking read would hang.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        m_error = errno;
    else
        m_native = fd;
}

CDriverEvent::~CDriverEvent()
{
    if (IsValid())
        close(static_cast<int>(m_native));
}

int32_t CDriverEvent::Set()
{
    // Signals do not queue: three calls before a wait leave the counter at 3, and the one read
    // that ends the wait takes it all back to 0.
    const uint64_t one = 1;
    if (write(static_cast<int>(m_native), &one, sizeof one) != sizeof one)
        return errno;
    return 0;
}

void CDriverEvent::Reset()
{
    uint64_t value = 0;
    // Non-blocking: an unsignalled event just returns EAGAIN.
    [[maybe_unused]] ssize_t n = read(static_cast<int>(m_native), &value, sizeof value);
}

int CDriverEvent::WaitAny(std::span<CDriverEvent* const> events, int timeoutMs, int32_t& error)
{
    if (events.empty() || events.size() > kMaxWait) {
        error = EINVAL;
        return kFailed;
    }
    std::vector<pollfd> fds(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i]->IsValid()) {
            error = EINVAL;
            return kFailed;
        }
        fds[i] = pollfd{static_cast<int>(events[i]->m_native), POLLIN, 0};
    }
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
