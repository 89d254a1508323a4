/*
 * Runs a one-shot timer whose expiry, real or forced by ExpireNow, reaches OnTimeout through
 * Notify; a restart stops the running timer first.
 */
#include "port/timeout_handler.h"

namespace Brom::Port {

bool CTimeoutHandler::StartTimeout(int milliseconds)
{
    if (IsRunning())
        Stop();
    return Start(milliseconds, wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::StopTimeout()
{
    if (IsRunning())
        Stop();
}

bool CTimeoutHandler::ExpireNow()
{
    if (!IsRunning())
        return false;
    Stop();
    Notify();
    return true;
}

void CTimeoutHandler::Notify()
{
    OnTimeout();
}

} // namespace Brom::Port
