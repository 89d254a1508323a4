// The wire trace of a whole update: every frame in both directions, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "emulator/device/instrument_inspection.h"
#include "e2e/e2e_stack.h"
#include "support/recording_port.h"
#include "support/wire_trace_line.h"

namespace {

TEST(EndToEndTrace, WholeUpdate_TraceHoldsEveryFrameBothWaysInOrder)
{
    char path[] = "/tmp/lumo-wire-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the stack opens the path itself.
    close(fd);
    std::vector<std::string> tx, rx;
    {
        // The stack lives in this block so that it is destroyed before the trace is read back.
        LumoE2E::CStack stack("normal,speed=fast", path);
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(stack.WaitSettled());
        ASSERT_EQ(stack.Finished(), 1);
        // The instrument's own logs are the reference, so the trace is checked against what the
        // other side of the wire saw.
        for (const auto& frame : Inspect(stack.Instrument()).ReceivedFrames())
            tx.push_back("tx " + LumoTest::Hex(frame.bytes));
        for (const auto& frame : Inspect(stack.Instrument()).SentFrames())
            rx.push_back("rx " + LumoTest::Hex(frame));
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> traceTx, traceRx;
    uint64_t previous = 0;
    // The instrument logs each direction separately, so the trace is split the same way. Order
    // across directions is checked through the time stamps, where equal values are allowed.
    for (const LumoTest::STraceLine& line : LumoTest::ParseTrace(text.str())) {
        EXPECT_GE(line.micros, previous) << "time stamps go back";
        previous = line.micros;
        (line.direction == "tx" ? traceTx : traceRx).push_back(line.direction + " " + line.hex);
    }
    std::remove(path);
    EXPECT_EQ(traceTx, tx);
    EXPECT_EQ(traceRx, rx);
    // Two empty lists would also compare equal, so this makes sure that frames were traced.
    EXPECT_GT(traceTx.size(), 40u); // the image alone takes over 40 data frames
}

} // namespace
