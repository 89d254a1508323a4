#pragma once
// The whole program below the window, as the window wires it: the emulated
// instrument behind the emulated driver, the USB manager with its threads,
// the stream factory, the USB port and the update engine, reporting into a
// recording IProgress. GUI thread (the test's console event loop).

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <wx/event.h>

#include "app/stack/update_stack.h"
#include "emulator/device/instrument.h"
#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "support/recording_progress.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "usb/factory.h"

namespace LumoE2E {

/// What the user sees: the status line's texts in order, the gauge's values,
/// the version line and the Update button.
using CUserView = LumoTest::CRecordingProgress;

class CStack final : public wxEvtHandler {
public:
    /// Hang guard for every wait: far above any scenario's run time.
    static constexpr std::chrono::seconds kHangGuard{60};

    /// Plugs in an instrument for `scenario` (NAME[,key=value...]) and starts
    /// the stack; `traceFile` non-empty: the port writes its wire trace there.
    explicit CStack(const std::string& scenario, const std::string& traceFile = {});
    /// Starts the stack over an instrument that outlives it: a program
    /// started again meets the instrument as the last one left it.
    explicit CStack(std::shared_ptr<Lumo::Emulator::CInstrument> instrument, const std::string& traceFile = {});
    /// Deletes the engine, the port and the factory, then the driver.
    ~CStack() override;

    /// The embedded OS image (the one the program sends).
    static std::span<const uint8_t> Image();

    /// Pumps until the engine is idle with Update enabled.
    bool WaitReady();
    /// StartUpdate with the embedded image.
    bool StartUpdate();
    /// Pumps until the update is over: completed, the engine in error, or
    /// the transfer stopped.
    bool WaitSettled();
    /// UpdateFinished calls since the stack was made.
    int Finished() const;
    /// The transfer's state, or -1 without a transfer.
    int TransferState() const;
    /// Pulls the cable and plugs it in again once the engine noticed.
    bool Replug();

    Lumo::Emulator::CInstrument& Instrument() { return *m_instrument; }
    std::shared_ptr<Lumo::Emulator::CInstrument> SharedInstrument() const { return m_instrument; }
    Brom::USB::Driver::CEmulatedDriver& Driver() { return *m_driver; }
    CUpdateEngine& Engine() { return *m_stack.Engine(); }

    CUserView view;
    std::vector<std::string> accessDenied; ///< EVT_PORT_USB_ACCESS_DENIED texts
    std::vector<uint8_t> flashAtStart;

private:
    void Start(const std::string& traceFile);

    std::shared_ptr<Lumo::Emulator::CInstrument> m_instrument;
    std::shared_ptr<Brom::USB::Driver::CEmulatedDriver> m_driver;
    CUpdateStack m_stack;
    int m_finishedAtStart = 0;
};

} // namespace LumoE2E
