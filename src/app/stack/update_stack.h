#pragma once
// The update stack every front end runs (the window, the terminal run and the
// end-to-end tests): the USB stream factory, the USB port for the instrument
// (product code 12, main firmware, optionally one serial number or USB port),
// the wire trace, and the update engine on the port, reporting to the front
// end's IProgress. It is torn down in reverse order: the engine takes itself
// off the port, the port leaves the factory's chain, the factory stops the
// transport.
//
// Threads: GUI thread only.

#include <cstdint>
#include <memory>
#include <string>

class CUpdateEngine;
class IProgress;
class wxEvtHandler;

namespace Brom::USB {
class CFactory;
}
namespace Brom::Port {
class CPortUSB;
}

class CUpdateStack {
public:
    /// The USB product code of the instrument.
    static constexpr int32_t kProductCode = 12;

    /// Which instrument the port takes: any (both empty), or the one with
    /// this serial number or in this USB port.
    struct SChoice {
        std::string serialNumber;
        std::string location;
    };

    CUpdateStack() = default;
    /// Stop().
    ~CUpdateStack();
    CUpdateStack(const CUpdateStack&) = delete;
    CUpdateStack& operator=(const CUpdateStack&) = delete;

    /// Starts the transport and the port; the factory's and the port's events
    /// go to `events` (not owned, must outlive the stack). Returns false with
    /// "ERROR: Unable to start USB: <result>" in `error` when the transport
    /// does not start; nothing is left built then.
    bool StartUsb(wxEvtHandler* events, const SChoice& choice, std::string& error);
    /// Writes the wire trace to `file` from now on (before the engine exists,
    /// so it holds the whole conversation). Returns false with "ERROR: Unable
    /// to write the trace file <file>: <reason>" in `error`. Needs StartUsb.
    bool StartTrace(const std::string& file, std::string& error);
    /// Creates the update engine on the port, reporting to `progress` (not
    /// owned, must outlive the stack). Needs StartUsb.
    CUpdateEngine& CreateEngine(IProgress& progress);
    /// Deletes the engine, the port and the factory, in this order. A front
    /// end calls it first thing in its destructor, while what the engine
    /// reports to is still whole.
    void Stop();

    /// The parts, null until built.
    Brom::USB::CFactory* Factory() const { return m_factory.get(); }
    Brom::Port::CPortUSB* Port() const { return m_port.get(); }
    CUpdateEngine* Engine() const { return m_engine.get(); }

    /// The sentence for an instrument another application holds, without
    /// the closing full stop: "Unable to contact the Lumo Q7L connected to
    /// the USB-port. The instrument appears to be in use by another
    /// application".
    static std::string InUseSentence();

    /// For an instrument the system sees but no driver of ours serves:
    /// "Lumo Q7L found, but its driver is not installed. Run the installer
    /// again."
    static std::string DriverMissingText();

private:
    std::unique_ptr<Brom::USB::CFactory> m_factory;
    std::unique_ptr<Brom::Port::CPortUSB> m_port;
    std::unique_ptr<CUpdateEngine> m_engine;
};
