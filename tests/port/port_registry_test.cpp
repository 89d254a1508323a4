// The port's 15 handler slots: registration, notifications, error texts.
#include <gtest/gtest.h>

#include "port/test_handler.h"
#include "support/recording_port.h"

using LumoTest::CRecordingHandler;
using LumoTest::CRecordingPort;
using Tarn::Port::PortError;

TEST(PortRegistry, RegisterSameNumberReplacesAndUnregisterOfEitherEmptiesSlot)
{
    CRecordingPort port;
    // Two handlers with the same protocol number compete for slot 7.
    CRecordingHandler first(&port, 7, 0), second(&port, 7, 0);
    EXPECT_EQ(port.Register(&first), 7u);
    // Replacing a handler is not an error, and the return value is the same as for the first
    // registration.
    EXPECT_EQ(port.Register(&second), 7u);
    EXPECT_FALSE(port.IsRegistered(&first));
    EXPECT_TRUE(port.IsRegistered(&second));
    port.Receive(CRecordingPort::Frame(7, 0, 0, {}));
    EXPECT_TRUE(first.headers.empty());
    EXPECT_EQ(second.headers.size(), 1u);

    EXPECT_EQ(port.Unregister(&first), 7u); // empties the slot whoever holds it
    EXPECT_FALSE(port.IsRegistered(&second));
    // With the slot empty the frame reaches nobody, so the count below stays at 1.
    port.Receive(CRecordingPort::Frame(7, 0, 0, {}));
    EXPECT_EQ(second.headers.size(), 1u);
}

TEST(PortRegistry, ProtocolNumber15OrMoreIsNeverFiled)
{
    CRecordingPort port;
    CRecordingHandler bad(&port, 15, 0);
    // Register returns the handler's number even when it files nothing, so success has to be read
    // from IsRegistered.
    EXPECT_EQ(port.Register(&bad), 15u);
    EXPECT_FALSE(port.IsRegistered(&bad));
    port.NotifyConnect(); // must not reach outside the slots
}

TEST(PortRegistry, NotificationsReachEverySlotInOrder)
{
    CRecordingPort port;
    std::vector<std::string> log;
    CRecordingHandler it(&port, 2, 1, &log), ui(&port, 6, 1, &log), ctrl(&port, 7, 0, &log);
    // Registered as 7, 2, 6, yet the log must run 2, 6, 7: the order is by slot number, not by
    // registration.
    port.Register(&ctrl);
    port.Register(&it);
    port.Register(&ui);
    port.NotifyConnect();
    port.NotifyError(PortError{2, 0});
    port.NotifyDisconnect();
    EXPECT_EQ(log, (std::vector<std::string>{"2:connect", "6:connect", "7:connect", "2:error", "6:error",
                                             "7:error", "2:disconnect", "6:disconnect", "7:disconnect"}));
    // The handlers get the error as it was passed in. at() throws on an empty list, which fails
    // the test instead of reading past the end.
    EXPECT_EQ(ui.errors.at(0).code, 2);
}

TEST(PortRegistry, HandlerUnregisteringDuringNotifyIsSafe)
{
    CRecordingPort port;
    // Empties its own slot while the port is still going through the slots to notify them.
    struct SelfRemoving : CRecordingHandler {
        using CRecordingHandler::CRecordingHandler;
        void OnDisconnect() override { GetPort()->Unregister(this); }
    } h(&port, 4, 0);
    port.Register(&h);
    port.NotifyDisconnect();
    EXPECT_FALSE(port.IsRegistered(&h));
}

TEST(PortRegistry, ErrorTextFixedForKinds1To7PortTextOtherwise)
{
    CRecordingPort port;
    const std::pair<int32_t, const char*> cases[] = {
        {1, "Port failure"},          {2, "Message CRC error"},     {3, "Buffer size error"},
        {4, "Unknown protocol"},      {5, "Unregistered protocol"}, {6, "Send failed"},
        {7, "Unknown message"},       {0, "Success"},               {13, "Test port error 13"},
    };
    // The detail 1234 appears in none of the expected texts: for these kinds the code alone
    // decides the wording.
    for (const auto& [code, text] : cases)
        EXPECT_EQ(port.ErrorText(PortError{code, 1234}), text) << code;
    CRecordingHandler h(&port, 2, 1);
    // A handler gives the same fixed text for kind 4 without being registered.
    EXPECT_EQ(h.ErrorText(PortError{4, 99}), "Unknown protocol");
}

TEST(PortRegistry, SendFailureReachesEveryHandlerOnError)
{
    CRecordingPort port;
    CRecordingHandler a(&port, 2, 1), b(&port, 7, 0);
    port.Register(&a);
    port.Register(&b);
    port.failSends = true;
    std::array<uint8_t, 32> storage{};
    // 256 bits are the full 32 bytes, enough for the 18-byte frame, so the encoding succeeds and
    // only the send fails.
    Tarn::Port::CBitBuffer buffer(storage.data(), 256);
    LumoTest::CBytesMsg msg(&a, 1);
    msg.Encode(buffer);
    EXPECT_EQ(a.Send(buffer), -1);
    // The errors are checked straight after Send, so they must be delivered before it returns -1.
    ASSERT_EQ(a.errors.size(), 1u);
    // This handler sent nothing, but is told of the failure (6) all the same.
    EXPECT_EQ(b.errors.at(0).code, 6);
}
