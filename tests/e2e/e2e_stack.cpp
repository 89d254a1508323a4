/*
 * Runs the update engine and its USB port against an emulated instrument in one process, and lets
 * a test drive them and wait for them. Both constructors end in Start, which installs the driver
 * before the USB side starts, then opens the trace and creates the engine. A test calls WaitReady,
 * StartUpdate and WaitSettled in that order; the waits pump events until their condition holds or
 * the hang guard runs out.
 */
#include "emulator/device/instrument_inspection.h"
#include "e2e/e2e_stack.h"

#include <stdexcept>

#include "app/stack/update_stack.h"
#include "app/resources/embedded_image.h"
#include "support/engine_test_app.h"
#include "port/port_usb_event.h"
#include "support/pump.h"
#include "transfer/image_transfer.h"
#include "usb/driver/driver.h"
#include "usb/usb_event.h"

namespace LumoE2E {

CStack::CStack(const std::string& scenario, const std::string& traceFile)
{
    Lumo::Emulator::SScenario parsed;
    std::string error;
    if (!Lumo::Emulator::ParseScenario(scenario, parsed, error))
        throw std::invalid_argument(error);
    m_instrument = std::make_shared<Lumo::Emulator::CInstrument>(parsed);
    Start(traceFile);
}

CStack::CStack(std::shared_ptr<Lumo::Emulator::CInstrument> instrument, const std::string& traceFile)
    : m_instrument(std::move(instrument))
{
    Start(traceFile);
}

void CStack::Start(const std::string& traceFile)
{
    // Copied before the driver is installed, so it holds the flash as it was before this stack
    // could reach the instrument.
    flashAtStart = Inspect(*m_instrument).FlashContents();
    m_driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    m_driver->AddDevice(m_instrument);
    Brom::USB::Driver::Install(m_driver);

    // As the window: a USB result's text goes to the status line.
    Bind(Brom::USB::EVT_USB_RESULT, [this](Brom::USB::CEvent& event) { view.ShowMessage(event.GetText()); });
    Bind(Brom::Port::EVT_PORT_USB_ACCESS_DENIED,
         [this](Brom::Port::CPortUSBEventEx& event) { accessDenied.push_back(event.GetText()); });

    // As the window does: factory, port (product 12, kind 0), trace, engine.
    std::string error;
    if (!m_stack.StartUsb(this, CUpdateStack::SChoice{}, error))
        throw std::runtime_error(error);
    if (!traceFile.empty() && !m_stack.StartTrace(traceFile, error))
        throw std::runtime_error(error);
    m_stack.CreateEngine(view);
    m_stack.Engine()->LoadOsImage(Image().data(), static_cast<uint32_t>(Image().size()));
    // The counter is static and shared by all stacks in the process. If it stands at 3 here and
    // later at 4, Finished returns 1.
    m_finishedAtStart = CEngineTestApp::s_finished;
}

CStack::~CStack()
{
    m_stack.Stop();
    Brom::USB::Driver::Install(nullptr);
    m_driver.reset();
    m_instrument.reset();
}

std::span<const uint8_t> CStack::Image()
{
    return EmbeddedOsImage();
}

bool CStack::WaitReady()
{
    return LumoTest::PumpUntil([this] { return m_stack.Engine()->GetState() == CUpdateEngine::kIdle && view.enabled; },
                               kHangGuard);
}

bool CStack::StartUpdate()
{
    // Cleared also for WaitReady, which would otherwise see the old value and not wait for the
    // button to be enabled again.
    view.enabled = false; // the window disables the button itself
    return m_stack.Engine()->StartUpdate(Image().data(), static_cast<uint32_t>(Image().size()));
}

bool CStack::WaitSettled()
{
    return LumoTest::PumpUntil(
        [this] {
            // A failed transfer ends the wait by itself, whether or not the engine has gone to its
            // error state.
            return Finished() > 0 || m_stack.Engine()->GetState() == CUpdateEngine::kError ||
                   TransferState() == CITProtocol::Failed;
        },
        kHangGuard);
}

int CStack::Finished() const
{
    return CEngineTestApp::s_finished - m_finishedAtStart;
}

int CStack::TransferState() const
{
    const CITProtocol* transfer = m_stack.Engine()->GetTransfer();
    return transfer ? static_cast<int>(transfer->GetState()) : -1;
}

bool CStack::Replug()
{
    HandsOn(*m_instrument).Unplug();
    // Plugging in before the port has closed could let the unplug pass unnoticed. On a timeout the
    // instrument stays unplugged.
    if (!LumoTest::PumpUntil([this] { return !m_stack.Port()->IsOpen(); }, kHangGuard))
        return false;
    HandsOn(*m_instrument).Plug();
    return true;
}

} // namespace LumoE2E
