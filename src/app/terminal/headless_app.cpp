/*
 * Runs an update, or lists the instruments, from a terminal without a window. RunHeadless hands
 * the application object to the toolkit, which calls OnInit, OnRun and OnExit in that order.
 * OnInit prepares progress output, driver and session, or settles the result early by setting
 * m_ended; OnRun then returns m_exitCode without entering the event loop. Otherwise the session
 * works on that loop until its finish callback queues EndRun, and OnRun turns the outcome into the
 * exit code.
 */
#include "app/terminal/headless_app.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <wx/init.h>

#include "app/terminal/device_list.h"
#include "app/terminal/headless_progress.h"
#include "app/terminal/headless_session.h"
#include "app/history/history_file.h"
#include "app/terminal/json_progress.h"
#include "app/keep_awake/keep_awake.h"
#include "app/terminal/run_advice.h"
#include "app/setup/system_driver.h"
#include "app/stack/update_stack.h"
#include "usb/driver/driver.h"

namespace {

/// What the device query leaves in a record for a version and a serial
/// number the instrument did not give.
constexpr uint16_t kNoVersion = 0xFFFF;
constexpr const char* kNoSerialNumber = "(unknown)";

std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The words of the JSON field "access". Programs read them, so they are kept apart from the
// sentences that DescribeListedDevice prints for people.
const char* AccessName(EDeviceAccess access)
{
    switch (access) {
    case EDeviceAccess::Usable:
        return "usable";
    case EDeviceAccess::HeldByOther:
        return "held-by-other";
    case EDeviceAccess::NoPermission:
        return "no-permission";
    case EDeviceAccess::Failed:
        return "failed";
    case EDeviceAccess::NotProbed:
        return "not-probed";
    case EDeviceAccess::KernelDriver:
        return "kernel-driver";
    }
    return "failed";
}

/// One --list --json line: the instrument as far as it could be asked.
nlohmann::ordered_json ListedDeviceObject(const SListedDevice& device)
{
    const Brom::USB::CUSBDeviceInfo& info = device.info;
    // Only a complete answer counts here: a device that timed out gets null for name, serial
    // number, system, mode and firmware, even though its description may still show them.
    const bool queried = device.query == Brom::USB::EQueryResult::Queried;
    // Turns empty text into null, so a reader can tell "not known" from a value.
    auto text = [](const std::string& s) { return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s); };
    // Stays null unless both numbers are known; half a version is not reported.
    nlohmann::ordered_json os = nullptr;
    if (queried && info.osVersion != kNoVersion && info.osBuild != kNoVersion)
        os = {{"version", info.osVersion}, {"build", info.osBuild}};
    // Each inner pair starts with a string, so the list becomes a JSON object, and the ordered
    // type keeps the fields in the order written here.
    return {
        {"event", "instrument"},
        {"name", queried ? text(info.productName) : nlohmann::ordered_json(nullptr)},
        {"serial", queried && info.serialNumber != kNoSerialNumber ? text(info.serialNumber) : nlohmann::ordered_json(nullptr)},
        {"os", os},
        {"mode", queried ? nlohmann::ordered_json(Brom::USB::OsKindName(info.osKind)) : nlohmann::ordered_json(nullptr)},
        {"firmware",
         queried ? nlohmann::ordered_json(Brom::USB::FirmwareKindName(info.firmwareKind)) : nlohmann::ordered_json(nullptr)},
        {"port", text(info.location.empty() ? device.path : info.location)},
        {"access", AccessName(device.access)},
        {"holder", text(device.holder)},
        {"description", DescribeListedDevice(device)},
    };
}

void WriteJsonLine(const nlohmann::ordered_json& object)
{
    // Without indentation the object stays on one line. Invalid UTF-8 is replaced, because the
    // default handler would throw and text from a device or the system need not be valid.
    const std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so a program reading from a pipe gets each object as soon as it is
    // written.
    std::fflush(stdout);
}

} // namespace

CHeadlessApp::CHeadlessApp(SCommandLine commandLine, std::span<const uint8_t> image)
    : m_commandLine(std::move(commandLine)), m_image(image)
{
}

CHeadlessApp::~CHeadlessApp() = default;

// Returns true even when the run has already ended. With false the toolkit would leave with its
// own exit code, and OnRun could not return m_exitCode.
bool CHeadlessApp::OnInit()
{
    // The base class would parse the command line again: it has been read.
    SetAppName("lumo-update");

    if (m_commandLine.json)
        m_progress = std::make_unique<CJsonProgress>(stdout);
    else
        m_progress = std::make_unique<CHeadlessProgress>(stdout, CHeadlessProgress::IsTerminal(stdout));

    std::string error;
    if (!InstallDriver(m_commandLine, m_driver, error)) {
        Report(m_commandLine.emulate ? kExitUsage : kExitFailed, "failed", "usb-failed", error);
        return true;
    }
    // Listing needs the driver but neither session nor event loop, so the whole work is done here
    // and OnRun only passes the exit code on.
    if (m_commandLine.list) {
        m_exitCode = ListInstruments();
        m_ended = true;
        return true;
    }

    CHeadlessSession::SOptions options;
    options.traceFile = m_commandLine.traceFile;
    options.checkOnly = m_commandLine.check;
    options.allowOlder = m_commandLine.allowOlder;
    options.allowReinstall = m_commandLine.allowReinstall;
    options.quietLimit = std::chrono::seconds(m_commandLine.waitSeconds);
    // The form of the text decides whether it is a port or a serial number. An empty --device
    // leaves both filters empty, and ChooseInstrument may then fill in the port.
    if (IsUsbPortText(m_commandLine.device))
        options.location = m_commandLine.device;
    else
        options.serialNumber = m_commandLine.device;
    // Both checks return false only after Report has stored the exit code and set m_ended, so
    // leaving here is enough. They run before the session is made, because it takes `options` with
    // the chosen port.
    if (m_commandLine.device.empty() && !ChooseInstrument(options.location))
        return true;
    if (!m_commandLine.device.empty() && !DeviceIsConnected())
        return true;

    m_session = std::make_unique<CHeadlessSession>(*m_progress, m_image, options);
    m_session->SetRunReport(m_progress.get());
    // A run with --check gets no history object, so nothing is recorded for it.
    if (!m_commandLine.check) {
        m_history = std::make_unique<CUpdateHistory>(
            DefaultHistoryPath(), CUpdateHistory::SRun{"terminal", CUpdateHistory::DescribeImage(m_image, m_commandLine.imageFile),
                                                       m_commandLine.traceFile, m_commandLine.emulate});
        m_session->SetHistory(m_history.get());
    }
    // The session decides from within the engine's report: it is closed
    // from the event loop, after that report has returned.
    m_session->SetOnFinished([this] { CallAfter(&CHeadlessApp::EndRun); });
    // A refused start does not go through Report: the session already knows its exit code, and
    // only the reason is printed. Sleep has not been blocked at this point.
    if (!m_session->Start(error)) {
        m_exitCode = m_session->ExitCode();
        std::fflush(stdout);
        std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
        m_ended = true;
        return true;
    }
    // Set only once a session has started, so a signal has something to stop. EndRun and OnRun
    // take the handler off again by passing an empty one.
    CatchStopSignals([this](EStopSignal signal) { OnStopSignal(signal); });
    // Keep the computer awake until the update is over.
    AllowSleep(false);
    return true;
}

// Passes the request on and does not leave the loop itself; the call that ends the loop is in
// EndRun, after the session has been closed.
void CHeadlessApp::OnStopSignal(EStopSignal signal)
{
    if (m_session)
        m_session->Interrupt(signal == EStopSignal::Interrupt ? CHeadlessSession::EStopRequest::Interrupt
                                                              : CHeadlessSession::EStopRequest::Terminate);
}

void CHeadlessApp::EndRun()
{
    // The transport's and the keep-awake's threads queue events: they end
    // while the loop still runs, since a console loop that is being torn
    // down must not be woken.
    m_session->Close();
    EndKeepAwake();
    CatchStopSignals({});
    ExitMainLoop();
}

int CHeadlessApp::ListInstruments()
{
    std::vector<SListedDevice> devices;
    std::string error;
    // Asks with the access probe, so each device that answers is opened for a moment to show
    // whether this user can use it.
    if (!ListDevices(*m_driver.driver, true, devices, error)) {
        // With --json a failure goes out twice: as a result object on stdout, so that a reader
        // still gets its closing line, and as text on stderr.
        if (m_commandLine.json)
            WriteJsonLine({{"event", "result"}, {"result", "failed"}, {"exit_code", kExitFailed}, {"code", "usb-failed"},
                           {"error", error}, {"count", 0}});
        std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
        return kExitFailed;
    }
    // Instruments the system sees but no driver of ours serves are listed
    // by where the system has them.
    const std::vector<std::string> withoutDriver = InstrumentsWithoutDriver(*m_driver.driver);
    if (m_commandLine.json) {
        for (const SListedDevice& device : devices)
            WriteJsonLine(ListedDeviceObject(device));
        for (const std::string& where : withoutDriver)
            WriteJsonLine({{"event", "instrument"}, {"port", where}, {"access", "no-driver"},
                           {"description", CUpdateStack::DriverMissingText()}});
        WriteJsonLine({{"event", "result"}, {"result", "listed"}, {"exit_code", kExitDone}, {"code", nullptr},
                       {"error", nullptr}, {"count", devices.size()}});
        return kExitDone;
    }
    if (devices.empty() && withoutDriver.empty())
        std::printf("No instrument found.\n");
    for (const SListedDevice& device : devices)
        std::printf("%s\n", DescribeListedDevice(device).c_str());
    // The explanation is the same for each of these instruments, so it is printed once, with their
    // places below it.
    if (!withoutDriver.empty())
        std::printf("%s\n", CUpdateStack::DriverMissingText().c_str());
    for (const std::string& line : withoutDriver)
        std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    return kExitDone;
}

// Picks the instrument when --device names none. With one candidate its port goes into `location`;
// with none, `location` stays as it is and the session waits; with two or more the run ends with a
// list to choose from, so that no instrument is updated on a guess.
bool CHeadlessApp::ChooseInstrument(std::string& location)
{
    Brom::USB::SDeviceFilter filter;
    filter.products = {CUpdateStack::kProductCode};
    filter.kind = 0;
    std::vector<SListedDevice> devices;
    std::string error;
    // Listed without the access probe, so no port is opened just before the session starts.
    if (!ListDevices(*m_driver.driver, false, devices, error))
        return true; // the session reports what the transport finds
    // Points into `devices`, which must not change while these pointers are in use.
    std::vector<const SListedDevice*> candidates;
    for (const SListedDevice& device : devices) {
        if (IsUpdateCandidate(device, filter))
            candidates.push_back(&device);
    }
    if (candidates.size() == 1) {
        // Follow this one through its reboots, even when another instrument
        // is plugged in meanwhile.
        location = candidates.front()->info.location;
        return true;
    }
    if (candidates.empty() && !InstrumentsWithoutDriver(*m_driver.driver).empty()) {
        // Connected, but out of reach until its driver is installed: no
        // wait changes that.
        Report(kExitCannotOpen, "cannot-open", "driver-missing", "ERROR: " + CUpdateStack::DriverMissingText());
        return false;
    }
    // Only zero can be left here: one candidate has returned above, and two or more go on to the
    // error.
    if (candidates.size() < 2)
        return true; // wait for one to be connected
    std::string list;
    for (const SListedDevice* device : candidates)
        list += "\n  " + DescribeListedDevice(*device);
    Report(kExitUsage, "failed", "several-instruments",
           std::to_string(candidates.size()) + " instruments are connected; choose one with --device SERIAL|PORT:" +
               list);
    return false;
}

// Finds a mistyped --device before the run starts to wait for it. In doubt it returns true: when
// listing fails, when a device did not answer, or when no instrument of this product is connected.
// False needs a complete picture, with each device queried, at least one instrument present and
// none that matches.
bool CHeadlessApp::DeviceIsConnected()
{
    const std::string& wanted = m_commandLine.device;
    const bool byPort = IsUsbPortText(wanted);
    std::vector<SListedDevice> devices;
    std::string error;
    if (!ListDevices(*m_driver.driver, false, devices, error))
        return true; // the session reports what the transport finds
    std::vector<const SListedDevice*> instruments;
    for (const SListedDevice& device : devices) {
        const bool queried = device.query == Brom::USB::EQueryResult::Queried;
        // Compared before the query result and the product, since a port can match even when the
        // device gave no answer.
        if (byPort && device.info.location == wanted)
            return true;
        // One that could not be asked may be the one named.
        if (!queried)
            return true;
        if (device.info.productId != CUpdateStack::kProductCode)
            continue;
        if (!byPort && device.info.serialNumber == wanted)
            return true;
        instruments.push_back(&device);
    }
    if (instruments.empty())
        return true; // nothing connected yet: the session waits for it
    std::string text = "No connected instrument has " +
                       (byPort ? "USB port " + wanted : "serial number " + wanted) + ". Connected:";
    std::string sameButCase;
    for (const SListedDevice* device : instruments) {
        text += "\n  " + DescribeListedDevice(*device);
        // Serial numbers are compared exactly above, so a wanted "ab12" misses a connected "AB12";
        // lowered, both are equal, and the message then offers the connected spelling.
        if (!byPort && Lower(device->info.serialNumber) == Lower(wanted))
            sameButCase = device->info.serialNumber;
    }
    if (!sameButCase.empty())
        text += "\nSerial numbers are case-sensitive: did you mean --device " + sameButCase + "?";
    Report(kExitUsage, "failed", "device-not-found", text);
    return false;
}

int CHeadlessApp::OnRun()
{
    if (m_ended)
        return m_exitCode;
    // The outcome may be decided before the loop runs (nothing to wait for).
    if (m_session->GetOutcome() == CHeadlessSession::EOutcome::Running)
        wxAppConsole::OnRun();
    // Repeated after the loop, because the loop may have been skipped or may have ended without
    // EndRun.
    CatchStopSignals({});
    // A loop that ends while the session has no outcome was stopped by something else, so the run
    // is reported as interrupted and not as done.
    if (m_session->GetOutcome() == CHeadlessSession::EOutcome::Running) {
        Report(kExitFailed, "failed", "interrupted", "ERROR: The update was interrupted.");
        return m_exitCode;
    }
    m_exitCode = m_session->ExitCode();
    const SRunOutcome& outcome = m_session->Outcome();
    if (!outcome.advice.empty() || !outcome.error.empty()) {
        // The cast gives null for JSON progress, which has no terminal display to finish before
        // other text appears.
        if (auto* text = dynamic_cast<CHeadlessProgress*>(m_progress.get()))
            text->Finish();
        // Pushes out stdout before writing to stderr, so that on a shared terminal the messages
        // follow the progress.
        std::fflush(stdout);
        if (!outcome.advice.empty())
            std::fprintf(stderr, "lumo-update: %s\n", outcome.advice.c_str());
        // The error is marked as detail only when advice stands above it; alone, it is the message
        // itself.
        if (!outcome.error.empty())
            std::fprintf(stderr, "lumo-update: %s%s\n", outcome.advice.empty() ? "" : "detail: ",
                         outcome.error.c_str());
    }
    return m_exitCode;
}

int CHeadlessApp::OnExit()
{
    // The session goes first: it was given the progress object and the history by reference and
    // pointer, and both have to outlive it.
    m_session.reset();
    m_history.reset();
    m_progress.reset();
    // Repeated for runs that end without EndRun, for example when the loop was stopped from
    // elsewhere.
    EndKeepAwake();
    UninstallDriver(m_driver);
    return wxAppConsole::OnExit();
}

// Ends a run whose result the session did not supply. Advice and detail go to stderr in both
// modes; with --json the same outcome also goes through the progress object. Setting m_ended makes
// a later OnRun return this exit code without starting the loop, so callers in OnInit only have to
// return.
void CHeadlessApp::Report(int exitCode, const char* result, const char* code, const std::string& text)
{
    if (auto* terminal = dynamic_cast<CHeadlessProgress*>(m_progress.get()))
        terminal->Finish();
    const std::string advice = RunAdvice(code, ERunPhase::Waiting);
    if (m_progress && m_commandLine.json) {
        SRunOutcome outcome;
        outcome.exitCode = exitCode;
        outcome.result = result;
        outcome.code = code;
        outcome.error = text;
        outcome.advice = advice;
        m_progress->ShowOutcome(outcome);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "lumo-update: %s\nlumo-update: detail: %s\n", advice.c_str(), text.c_str());
    m_exitCode = exitCode;
    m_ended = true;
}

int RunHeadless(const SCommandLine& commandLine, std::span<const uint8_t> image, const char* program)
{
    // The toolkit takes over the object and deletes it as wxEntry finishes, so nothing here may
    // free it.
    wxAppConsole::SetInstance(new CHeadlessApp(commandLine, image));
    // The toolkit sees the program name alone, because the options have already been read into
    // `commandLine`. The closing null follows the usual argv convention.
    int argc = 1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    return wxEntry(argc, argv);
}
