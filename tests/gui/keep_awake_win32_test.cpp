// Keep-awake on Windows: the GUI thread's execution state, read back from the
// system (SetThreadExecutionState returns the state it replaces).

#include <gtest/gtest.h>

#include <windows.h>

#include "app/keep_awake/keep_awake.h"

namespace {

// The thread's current state: set it to itself and take the previous one.
EXECUTION_STATE CurrentState()
{
    const EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS);
    SetThreadExecutionState(previous | ES_CONTINUOUS);
    return previous;
}

TEST(KeepAwakeWin32, AllowSleepFalse_KeepsTheSystemRunningUntilAllowedAgain)
{
    AllowSleep(false);
    EXPECT_TRUE(IsSleepInhibited());
    EXECUTION_STATE state = CurrentState();
    EXPECT_EQ(state & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(state & ES_DISPLAY_REQUIRED, 0u) << "the display is not kept on";

    AllowSleep(false); // twice: still one request
    EXPECT_TRUE(IsSleepInhibited());

    AllowSleep(true);
    EXPECT_FALSE(IsSleepInhibited());
    state = CurrentState();
    EXPECT_EQ(state & ES_SYSTEM_REQUIRED, 0u);
}

} // namespace
