/*
 * Plays the host for one emulated instrument: it plugs the device into an emulated driver, keeps
 * at most one bulk read outstanding and turns completions into reply frames. A request goes out
 * through Exchange, which calls Settle to let the instrument finish and to drain the completions
 * into m_replies and m_completions. OpenPort must come before Exchange, and after a reboot
 * Reconnect moves the port to the new path.
 */
#include "emulator/device/instrument_inspection.h"
#include "emulator/emulated_link.h"

#include <gtest/gtest.h>

namespace LumoTest {

using namespace Brom::USB::Driver;

namespace {
// Given to Associate and expected back in every completion that is not a wake.
constexpr uint32_t kKey = 7;
constexpr uint32_t kReadSize = 49152;
} // namespace

CEmulatedLink::CEmulatedLink(const std::string& scenario, Lumo::Emulator::EClock clock)
    : m_readBuffer(kReadSize)
{
    std::string text = scenario;
    // Tests run at fast speed unless the scenario names one, so an explicit speed is left alone.
    if (text.find("speed=") == std::string::npos)
        text += ",speed=fast";
    Lumo::Emulator::SScenario parsed;
    std::string error;
    // A bad scenario is reported as a test failure, but construction goes on with whatever
    // `parsed` holds.
    if (!Lumo::Emulator::ParseScenario(text, parsed, error))
        ADD_FAILURE() << "scenario " << text << ": " << error;
    m_instrument = std::make_shared<Lumo::Emulator::CInstrument>(parsed, clock);
    m_driver = std::make_shared<CEmulatedDriver>();
    m_driver->AddDevice(m_instrument);
}

CEmulatedLink::CEmulatedLink(std::shared_ptr<Lumo::Emulator::CInstrument> instrument)
    : m_instrument(std::move(instrument)), m_readBuffer(kReadSize)
{
    m_driver = std::make_shared<CEmulatedDriver>();
    // Uses the member because the parameter has been moved from.
    m_driver->AddDevice(m_instrument);
}

CEmulatedLink::~CEmulatedLink()
{
    ClosePort();
    m_driver.reset();
}

std::string CEmulatedLink::Path()
{
    std::vector<std::string> paths;
    int32_t error = 0;
    // A failed enumeration and an empty bus look the same to the caller.
    if (!m_driver->Enumerate(0, paths, error) || paths.empty())
        return std::string();
    return paths.front();
}

EOpenStatus CEmulatedLink::OpenPort()
{
    // Remembered so that Reconnect can tell a new path from the old one.
    m_portPath = Path();
    const SOpenResult r = m_driver->Open(m_portPath, true);
    if (r.status != EOpenStatus::Ok)
        return r.status;
    m_port = r.handle;
    // The port gets its key before the first read is submitted, since Settle checks the key of the
    // completions.
    EXPECT_EQ(m_driver->Associate(m_port, kKey), 0);
    SubmitRead();
    return r.status;
}

Handle CEmulatedLink::OpenQuery()
{
    const SOpenResult r = m_driver->Open(Path(), false);
    return r.status == EOpenStatus::Ok ? r.handle : kInvalidHandle;
}

void CEmulatedLink::ClosePort()
{
    if (m_port == kInvalidHandle)
        return;
    m_driver->Close(m_port);
    // Cleared before Settle, so that a read which still completes with data does not start another
    // on the closed handle.
    m_port = kInvalidHandle;
    Settle();
    m_readOut = false;
}

void CEmulatedLink::SubmitRead()
{
    // There is a single read buffer, so a second read while one is out would share its memory.
    if (m_port == kInvalidHandle || m_readOut)
        return;
    if (m_driver->SubmitRead(m_port, m_readBuffer.data(), kReadSize) == 0)
        m_readOut = true;
}

void CEmulatedLink::Settle()
{
    HandsOn(*m_instrument).WaitIdle();
    // The wake marks the end of this round: the loop below would otherwise wait for a completion
    // that may not come. It is posted after WaitIdle, when the instrument has nothing more due.
    m_driver->WakeCompletion();
    for (;;) {
        SCompletion c;
        int32_t error = 0;
        if (!m_driver->WaitCompletion(c, error)) {
            ADD_FAILURE() << "WaitCompletion failed: " << error;
            return;
        }
        if (c.wake)
            return;
        EXPECT_EQ(c.key, kKey);
        m_completions.push_back(c);
        if (c.transfer == ETransfer::Read) {
            m_readOut = false;
            if (c.error == 0) {
                // The bytes are copied out before SubmitRead hands the same buffer to the next
                // read. A failed read is recorded but not restarted.
                m_replies.emplace_back(m_readBuffer.begin(), m_readBuffer.begin() + c.bytes);
                SubmitRead();
            }
        }
    }
}

void CEmulatedLink::Advance(std::chrono::microseconds span)
{
    HandsOn(*m_instrument).AdvanceTime(span);
    Settle();
}

std::vector<std::vector<uint8_t>> CEmulatedLink::Exchange(const std::vector<uint8_t>& frame)
{
    // Drops replies left from earlier steps, so that the returned ones belong to this frame.
    m_replies.clear();
    const int32_t rc = m_driver->SubmitWrite(m_port, frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(rc, 0) << "SubmitWrite";
    Settle();
    auto replies = std::move(m_replies);
    m_replies.clear();
    return replies;
}

std::optional<std::vector<uint8_t>> CEmulatedLink::Request(const std::vector<uint8_t>& frame)
{
    auto replies = Exchange(frame);
    if (replies.size() != 1)
        return std::nullopt;
    return replies.front();
}

bool CEmulatedLink::Reconnect()
{
    Settle();
    // Copied first because OpenPort overwrites m_portPath. When the result is false for a missing
    // or unchanged path, the port stays closed.
    const std::string old = m_portPath;
    ClosePort();
    const std::string now = Path();
    if (now.empty() || now == old)
        return false;
    return OpenPort() == EOpenStatus::Ok;
}

std::optional<std::vector<uint8_t>> CEmulatedLink::ControlIn(Handle h, uint8_t type, uint8_t request,
                                                             uint16_t value, uint16_t index, uint16_t length,
                                                             int32_t* error)
{
    // A zero-length request still gets one byte, so that the driver receives a usable pointer.
    std::vector<uint8_t> data(length == 0 ? 1 : length);
    int32_t err = 0;
    const SSetupPacket setup{type, request, value, index, length};
    const int32_t n = m_driver->Control(h, setup, data.data(), err);
    if (error)
        *error = err;
    if (n < 0)
        return std::nullopt;
    // The device may return fewer bytes than asked for, and the size shows how many.
    data.resize(static_cast<size_t>(n));
    return data;
}

std::optional<uint32_t> CEmulatedLink::VendorWord(uint8_t request, uint16_t length)
{
    const Handle h = OpenQuery();
    if (h == kInvalidHandle)
        return std::nullopt;
    const auto data = ControlIn(h, 0xC0, request, 0, 0, length);
    m_driver->Close(h);
    if (!data || data->size() != length)
        return std::nullopt;
    uint32_t v = 0;
    // Starts at the last byte, which is the highest: 34 12 gives 0x1234.
    for (size_t i = data->size(); i-- > 0;)
        v = (v << 8) | (*data)[i];
    return v;
}

int CEmulatedLink::GoneReads() const
{
    // Exchange does not clear m_completions, so the count covers the link's whole life.
    int n = 0;
    for (const auto& c : m_completions)
        n += c.transfer == ETransfer::Read && c.error == ENODEV ? 1 : 0;
    return n;
}

} // namespace LumoTest
