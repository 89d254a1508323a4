// The wire trace of a whole update: every frame in both directions, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "e2e/e2e_stack.h"
#include "support/recording_port.h"

namespace {

TEST(EndToEndTrace, WholeUpdate_TraceHoldsEveryFrameBothWaysInOrder)
{
    char path[] = "/tmp/lumo-wire-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<std::string> tx, rx;
    {
        LumoE2E::CStack stack("normal,speed=fast", path);
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(stack.WaitSettled());
        ASSERT_EQ(stack.Finished(), 1);
        for (const auto& frame : stack.Instrument().ReceivedFrames())
            tx.push_back("tx " + LumoTest::Hex(frame.bytes));
        for (const auto& frame : stack.Instrument().SentFrames())
            rx.push_back("rx " + LumoTest::Hex(frame));
    }
    std::ifstream in(path);
    std::vector<std::string> traceTx, traceRx;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.starts_with("tx ") || line.starts_with("rx ")) << line.substr(0, 40);
        (line.starts_with("tx ") ? traceTx : traceRx).push_back(line);
    }
    std::remove(path);
    EXPECT_EQ(traceTx, tx);
    EXPECT_EQ(traceRx, rx);
    EXPECT_GT(traceTx.size(), 40u); // the image alone takes over 40 data frames
}

} // namespace
