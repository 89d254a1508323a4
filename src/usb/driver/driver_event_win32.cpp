#include "usb/driver/driver_event.h"

#include <cerrno>

#include <windows.h>

#include "usb/driver/win32/win32_error.h"

namespace Brom::USB::Driver {

namespace {

HANDLE AsHandle(intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

} // namespace

CDriverEvent::CDriverEvent()
{
    // Auto-reset, not signalled: a successful wait clears it, as the eventfd
    // read does on Linux.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        m_error = ErrnoFromWin32(GetLastError());
    else
        m_native = reinterpret_cast<intptr_t>(event);
}

CDriverEvent::~CDriverEvent()
{
    if (IsValid())
        CloseHandle(AsHandle(m_native));
}

int32_t CDriverEvent::Set()
{
    if (!IsValid())
        return EINVAL;
    if (!SetEvent(AsHandle(m_native)))
        return ErrnoFromWin32(GetLastError());
    return 0;
}

void CDriverEvent::Reset()
{
    if (IsValid())
        ResetEvent(AsHandle(m_native));
}

int CDriverEvent::WaitAny(std::span<CDriverEvent* const> events, int timeoutMs, int32_t& error)
{
    static_assert(kMaxWait == MAXIMUM_WAIT_OBJECTS);
    if (events.empty() || events.size() > kMaxWait) {
        error = EINVAL;
        return kFailed;
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i]->IsValid()) {
            error = EINVAL;
            return kFailed;
        }
        handles[i] = AsHandle(events[i]->m_native);
    }
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    // Waiting for any: the lowest signalled index is returned, and only that
    // (auto-reset) event is cleared.
    const DWORD n = WaitForMultipleObjects(static_cast<DWORD>(events.size()), handles, FALSE, timeout);
    if (n == WAIT_TIMEOUT)
        return kTimeout;
    if (n < WAIT_OBJECT_0 + events.size())
        return static_cast<int>(n - WAIT_OBJECT_0);
    // WAIT_FAILED, or WAIT_ABANDONED_n (only mutexes are abandoned).
    error = n == WAIT_FAILED ? ErrnoFromWin32(GetLastError()) : EINVAL;
    return kFailed;
}

} // namespace Brom::USB::Driver
