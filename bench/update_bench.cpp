// The whole stack at full speed: the USB manager with its threads, the device
// stream, the USB port, the update engine and the transfer sequencer update an
// emulated instrument that answers at once (speed=fast), driven by the
// toolkit's own event loop as the program runs it. Images of 1, 4, 16 and
// 64 MiB go out in 4 KiB chunks (largest message 4,118) and in the largest
// chunks the port carries.
//
// Everything is measured where the instrument sits, at the bus:
// - MB/s of the data phase: image bytes over the time from the first data
//   frame's arrival to the moment the last data acknowledgement is ready;
// - the host's turnaround per chunk: from the moment an acknowledgement is
//   ready for the driver until the next data frame arrives (p50, p99, max);
// - heap allocations per chunk on the host's side during the data phase
//   (operator new is replaced in this binary; the instrument's own work is
//   not counted);
// - the whole update, from StartUpdate to the instrument reporting the new OS;
// - CPU time and context switches per chunk of the whole process (the
//   instrument's work included): figures that a busy machine disturbs less
//   than the times above.
//
// Goals (2 cores): turnaround p50 <= 25 us and p99 <= 150 us; >= 80 MB/s with
// 4 KiB chunks and >= 300 MB/s with the largest; a 64 MiB update at most 17
// times a 4 MiB one; no allocation per chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "engine/progress.h"
#include "app/stack/update_stack.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "engine/update_engine.h"
#include "engine/update_finished.h"
#include "lumo-image/image_builder.h"
#include "port/port_usb.h"
#include "transfer/image_transfer.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "usb/factory.h"

// --- heap allocations ------------------------------------------------------------

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
// 1 while a thread does the instrument's work: its allocations are not the
// host's.
thread_local int t_device = 0;

void* Allocate(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed) && t_device == 0)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align)
{
    if (g_counting.load(std::memory_order_relaxed) && t_device == 0)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// Called as the data phase starts and ends (the first data frame arrives,
// the closing request arrives): a profiler can cut its counts there, e.g.
// valgrind --tool=callgrind --dump-before=lumo_bench_data_phase_starts
// --dump-before=lumo_bench_data_phase_ends.
extern "C" [[gnu::noinline]] void lumo_bench_data_phase_starts()
{
    asm volatile("");
}
extern "C" [[gnu::noinline]] void lumo_bench_data_phase_ends()
{
    asm volatile("");
}

namespace {

using Clock = std::chrono::steady_clock;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::EUsbStatus;
using Lumo::Emulator::IUsbDeviceModel;
using Lumo::Emulator::IUsbDeviceObserver;

// Marks the calling thread's work as the instrument's (or, nested, as the
// host's again) for its lifetime.
class COwnerScope {
public:
    explicit COwnerScope(int owner) : m_saved(t_device) { t_device = owner; }
    ~COwnerScope() { t_device = m_saved; }
    COwnerScope(const COwnerScope&) = delete;
    COwnerScope& operator=(const COwnerScope&) = delete;

private:
    int m_saved;
};

constexpr uint32_t kItProtocol = 2;
constexpr uint32_t kUiProtocol = 6;
constexpr uint32_t kReqXfrData = 4;
constexpr uint32_t kReqXfrEnd = 6;
constexpr uint32_t kAckXfrBegin = 3;
constexpr uint32_t kAckXfrData = 5;

uint32_t U32At(std::span<const uint8_t> bytes, size_t at)
{
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// IT message id of a frame, or -1 for any other frame.
int64_t ItMessage(std::span<const uint8_t> frame)
{
    if (frame.size() < 16 || U32At(frame, 4) != kItProtocol)
        return -1;
    return U32At(frame, 12);
}

/// What the probe saw of one update's data phase.
struct SDataPhase {
    Clock::time_point firstData{};
    Clock::time_point lastAck{};
    uint64_t dataBytes = 0;
    uint32_t chunks = 0;
    uint64_t allocations = 0;
    double cpuSeconds = 0;         ///< all threads of the process, the instrument's too
    int64_t contextSwitches = 0;   ///< voluntary and involuntary, all threads
    std::vector<double> turnaroundsUs;
    // The turnaround's hops, per chunk: ack ready -> the driver takes it
    // (the host's read is there); -> the display's progress frame arrives
    // (completion thread, GUI thread, port, sequencer); -> the data frame
    // arrives (its encoding, and the wait for the progress frame's write).
    std::vector<double> takenUs;
    std::vector<double> progressUs;
    std::vector<double> dataUs;
};

struct SUsage {
    double cpuSeconds = 0;
    int64_t contextSwitches = 0;
};

SUsage ProcessUsage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), static_cast<int64_t>(u.ru_nvcsw + u.ru_nivcsw)};
}

// The instrument as the host controller sees it, with a stopwatch at the bus:
// every call goes through to the instrument unchanged.
class CBusProbe final : public IUsbDeviceModel, private IUsbDeviceObserver {
public:
    explicit CBusProbe(std::shared_ptr<CInstrument> instrument) : m_instrument(std::move(instrument)) {}

    void Expect(uint32_t chunks)
    {
        m_phase = SDataPhase{};
        m_phase.turnaroundsUs.reserve(chunks + 16);
        m_phase.takenUs.reserve(chunks + 16);
        m_phase.progressUs.reserve(chunks + 16);
        m_phase.dataUs.reserve(chunks + 16);
        m_ackReady = false;
        m_ready.clear();
        m_ready.reserve(64);
    }
    const SDataPhase& Phase() const { return m_phase; }

    // --- IUsbDeviceModel ---
    bool IsAttached() const override { return m_instrument->IsAttached(); }
    uint8_t BusNumber() const override { return m_instrument->BusNumber(); }
    uint8_t Address() const override { return m_instrument->Address(); }
    std::vector<uint8_t> DeviceDescriptor() const override { return m_instrument->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() const override { return m_instrument->ConfigurationDescriptor(); }
    EUsbStatus Control(uint8_t address, const Lumo::Emulator::SSetup& setup, std::span<const uint8_t> out,
                       std::vector<uint8_t>& in) override
    {
        COwnerScope device(1);
        return m_instrument->Control(address, setup, out, in);
    }
    EUsbStatus ClaimInterface(uint8_t address, uint8_t number) override
    {
        COwnerScope device(1);
        return m_instrument->ClaimInterface(address, number);
    }
    EUsbStatus ReleaseInterface(uint8_t address, uint8_t number) override
    {
        COwnerScope device(1);
        return m_instrument->ReleaseInterface(address, number);
    }
    EUsbStatus BulkOut(uint8_t address, std::span<const uint8_t> data, bool zeroPacket) override
    {
        const Clock::time_point now = Clock::now();
        COwnerScope device(1);
        const int64_t id = ItMessage(data);
        if (id == kReqXfrData) {
            if (m_phase.chunks == 0) {
                m_phase.firstData = now;
                m_usageAtStart = ProcessUsage();
                g_allocations.store(0);
                g_counting.store(true);
                lumo_bench_data_phase_starts();
            }
            ++m_phase.chunks;
            m_phase.dataBytes += data.size() - 22;
            std::lock_guard lock(m_mutex);
            if (m_ackReady) {
                auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
                m_phase.turnaroundsUs.push_back(us(now - m_ackAt));
                m_phase.takenUs.push_back(us(m_ackTaken - m_ackAt));
                const Clock::time_point progress = m_progressAt > m_ackTaken ? m_progressAt : m_ackTaken;
                m_phase.progressUs.push_back(us(progress - m_ackTaken));
                m_phase.dataUs.push_back(us(now - progress));
            }
            m_ackReady = false;
        } else if (id < 0 && data.size() >= 16 && U32At(data, 4) == kUiProtocol) {
            std::lock_guard lock(m_mutex);
            m_progressAt = now;
        } else if (id == kReqXfrEnd && g_counting.load()) {
            lumo_bench_data_phase_ends();
            g_counting.store(false);
            m_phase.allocations = g_allocations.load();
            const SUsage usage = ProcessUsage();
            m_phase.cpuSeconds = usage.cpuSeconds - m_usageAtStart.cpuSeconds;
            m_phase.contextSwitches = usage.contextSwitches - m_usageAtStart.contextSwitches;
        }
        // The instrument keeps a log of every frame; a long run does not need it.
        if (++m_frames % 256 == 0)
            HandsOn(*m_instrument).ForgetLogs();
        return m_instrument->BulkOut(address, data, zeroPacket);
    }
    EUsbStatus BulkIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& frame) override
    {
        COwnerScope device(1);
        const EUsbStatus status = m_instrument->BulkIn(address, maxLength, frame);
        if (status != EUsbStatus::Ok)
            return status;
        std::lock_guard lock(m_mutex);
        // The moment this frame was ready for the driver.
        Clock::time_point readyAt = Clock::now();
        if (!m_ready.empty()) {
            readyAt = m_ready.front();
            m_ready.erase(m_ready.begin());
        }
        const int64_t id = ItMessage(frame);
        if (id == kAckXfrBegin || id == kAckXfrData) {
            m_ackReady = true;
            m_ackAt = readyAt;
            m_ackTaken = Clock::now();
            if (id == kAckXfrData)
                m_phase.lastAck = readyAt;
        }
        return status;
    }
    EUsbStatus InterruptIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& packet) override
    {
        COwnerScope device(1);
        return m_instrument->InterruptIn(address, maxLength, packet);
    }
    void AddObserver(IUsbDeviceObserver* observer) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_observer = observer;
        }
        m_instrument->AddObserver(this);
    }
    void RemoveObserver(IUsbDeviceObserver*) override
    {
        m_instrument->RemoveObserver(this);
        std::lock_guard lock(m_mutex);
        m_observer = nullptr;
    }

private:
    // --- IUsbDeviceObserver (the instrument's threads) ---
    IUsbDeviceObserver* Observer()
    {
        std::lock_guard lock(m_mutex);
        return m_observer;
    }
    void OnDetached(uint8_t oldAddress) override
    {
        if (auto* o = Observer())
            o->OnDetached(oldAddress);
    }
    void OnAttached(uint8_t address) override
    {
        if (auto* o = Observer())
            o->OnAttached(address);
    }
    void OnBulkInReady() override
    {
        // Called on the instrument's own thread: whatever it allocates
        // outside the driver is the instrument's.
        t_device = 1;
        {
            std::lock_guard lock(m_mutex);
            m_ready.push_back(Clock::now());
        }
        COwnerScope host(0);
        if (auto* o = Observer())
            o->OnBulkInReady();
    }
    void OnInterruptReady() override
    {
        if (auto* o = Observer())
            o->OnInterruptReady();
    }

    std::shared_ptr<CInstrument> m_instrument;
    std::mutex m_mutex;
    IUsbDeviceObserver* m_observer = nullptr;
    std::vector<Clock::time_point> m_ready; // frames ready for the driver, oldest first
    bool m_ackReady = false;
    Clock::time_point m_ackAt{};
    Clock::time_point m_ackTaken{};
    Clock::time_point m_progressAt{};
    uint64_t m_frames = 0;
    SUsage m_usageAtStart;
    SDataPhase m_phase;
};

class CNoProgress final : public IProgress {
public:
    void SetPercent(int) override {}
    void ShowMessage(const wxString&) override {}
    void ShowStatus(const wxString&) override {}
    void ShowVersion(const wxString&) override {}
    void EnableUpdate(bool enable) override { enabled = enable; }
    bool enabled = false;
};

class CBenchApp final : public wxAppConsole, public IUpdateFinished {
public:
    void UpdateFinished() override { ++finished; }

    // Whenever the loop runs out of events: ends the run once `done` holds.
    bool ProcessIdle() override
    {
        const bool more = wxAppConsole::ProcessIdle();
        if (done && done())
            wxEventLoopBase::GetActive()->ScheduleExit();
        return more;
    }

    int finished = 0;
    std::function<bool()> done;
};

CBenchApp& App() { return *static_cast<CBenchApp*>(wxAppConsole::GetInstance()); }

// One loop for the process: the transport's threads wake the active loop, so
// it must outlive every stack.
wxEventLoopBase& Loop()
{
    static wxEventLoopBase* const loop = wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop();
    return *loop;
}

// Runs the event loop until `done` holds (looked at whenever the loop has
// nothing else to do) or `bound` passes. Nothing here allocates while the
// loop runs.
bool RunUntil(std::function<bool()> done, std::chrono::seconds bound)
{
    wxEvtHandler guard;
    guard.Bind(wxEVT_TIMER, [](wxTimerEvent&) { Loop().ScheduleExit(); });
    wxTimer hang(&guard);
    hang.StartOnce(static_cast<int>(std::chrono::milliseconds(bound).count()));
    App().done = done;
    const auto end = Clock::now() + bound;
    while (!done() && Clock::now() < end)
        Loop().Run();
    App().done = nullptr;
    hang.Stop();
    return done();
}

const std::vector<uint8_t>& Image(uint32_t mebibytes)
{
    static std::map<uint32_t, std::vector<uint8_t>> images;
    auto& image = images[mebibytes];
    if (image.empty()) {
        LumoImage::SBuildOptions options;
        options.totalSize = mebibytes << 20;
        image = LumoImage::BuildImage(options);
    }
    return image;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// The stack as the window wires it, over one instrument behind the probe.
struct SStack : wxEvtHandler {
    SStack(const std::string& scenario, CNoProgress& view, const std::string& traceFile)
    {
        Lumo::Emulator::SScenario parsed;
        std::string error;
        if (!Lumo::Emulator::ParseScenario(scenario, parsed, error))
            throw std::invalid_argument(error);
        instrument = std::make_shared<CInstrument>(parsed);
        probe = std::make_shared<CBusProbe>(instrument);
        driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
        driver->AddDevice(probe);
        Brom::USB::Driver::Install(driver);
        std::string reason;
        if (!stack.StartUsb(this, {}, reason))
            throw std::runtime_error(reason);
        if (!traceFile.empty() && !stack.StartTrace(traceFile, reason))
            throw std::runtime_error(reason);
        engine = &stack.CreateEngine(view);
    }
    ~SStack() override
    {
        stack.Stop();
        Brom::USB::Driver::Install(nullptr);
        driver.reset();
    }
    std::shared_ptr<CInstrument> instrument;
    std::shared_ptr<CBusProbe> probe;
    std::shared_ptr<Brom::USB::Driver::CEmulatedDriver> driver;
    CUpdateStack stack;
    CUpdateEngine* engine = nullptr;
};

// Args: image size in MiB; 0 = 4 KiB chunks, 1 = the largest chunks; 1 =
// the wire trace is on (written to a file in /tmp, removed afterwards).
void BM_Update(benchmark::State& state)
{
    const auto mebibytes = static_cast<uint32_t>(state.range(0));
    const bool largest = state.range(1) != 0;
    const std::string traceFile =
        state.range(2) != 0 ? "/tmp/lumo-update-bench-trace-" + std::to_string(getpid()) + ".txt" : std::string();
    const std::vector<uint8_t>& image = Image(mebibytes);
    const std::string scenario = std::string(largest ? "large-messages" : "small-messages") +
                                 ",speed=fast,flash=" + std::to_string(std::max<uint32_t>(mebibytes, 4));
    std::vector<double> turnarounds;
    std::vector<double> taken;
    std::vector<double> progress;
    std::vector<double> data;
    double dataSeconds = 0;
    double updateSeconds = 0;
    uint64_t dataBytes = 0;
    uint64_t chunks = 0;
    uint64_t allocations = 0;
    double cpuSeconds = 0;
    int64_t contextSwitches = 0;
    uint32_t chunkSize = 0;

    for (auto _ : state) {
        CNoProgress view;
        SStack stack(scenario, view, traceFile);
        if (!RunUntil([&] { return stack.engine->GetState() == CUpdateEngine::kIdle && view.enabled; },
                      std::chrono::seconds(30))) {
            state.SkipWithError("the instrument did not connect");
            return;
        }
        stack.probe->Expect(static_cast<uint32_t>(image.size() / 4096 + 1));
        const int finishedBefore = App().finished;
        const auto start = Clock::now();
        if (!stack.engine->StartUpdate(image.data(), static_cast<uint32_t>(image.size()))) {
            state.SkipWithError("the update did not start");
            return;
        }
        const bool done = RunUntil(
            [&] {
                const CITProtocol* transfer = stack.engine->GetTransfer();
                return App().finished != finishedBefore || stack.engine->GetState() == CUpdateEngine::kError ||
                       (transfer && transfer->GetState() == CITProtocol::Failed);
            },
            std::chrono::seconds(600));
        const auto end = Clock::now();
        if (!done || App().finished == finishedBefore) {
            state.SkipWithError("the update did not complete");
            return;
        }
        const SDataPhase& phase = stack.probe->Phase();
        const double seconds = std::chrono::duration<double>(phase.lastAck - phase.firstData).count();
        state.SetIterationTime(seconds);
        dataSeconds += seconds;
        updateSeconds += std::chrono::duration<double>(end - start).count();
        dataBytes += phase.dataBytes;
        chunks += phase.chunks;
        allocations += phase.allocations;
        cpuSeconds += phase.cpuSeconds;
        contextSwitches += phase.contextSwitches;
        turnarounds.insert(turnarounds.end(), phase.turnaroundsUs.begin(), phase.turnaroundsUs.end());
        taken.insert(taken.end(), phase.takenUs.begin(), phase.takenUs.end());
        progress.insert(progress.end(), phase.progressUs.begin(), phase.progressUs.end());
        data.insert(data.end(), phase.dataUs.begin(), phase.dataUs.end());
        chunkSize = stack.engine->GetTransfer()->ChunkSize();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MB/s"] = static_cast<double>(dataBytes) / dataSeconds / 1e6;
    state.counters["chunk"] = chunkSize;
    state.counters["turn_p50_us"] = Percentile(turnarounds, 0.50);
    state.counters["turn_p99_us"] = Percentile(turnarounds, 0.99);
    state.counters["turn_max_us"] = turnarounds.empty() ? 0 : *std::max_element(turnarounds.begin(), turnarounds.end());
    state.counters["hop_taken_p50_us"] = Percentile(taken, 0.50);
    state.counters["hop_progress_p50_us"] = Percentile(progress, 0.50);
    state.counters["hop_data_p50_us"] = Percentile(data, 0.50);
    state.counters["allocs/chunk"] = chunks ? static_cast<double>(allocations) / static_cast<double>(chunks) : 0;
    state.counters["update_s"] = updateSeconds / n;
    if (!traceFile.empty())
        std::remove(traceFile.c_str());
    if (chunks) {
        state.counters["cpu_us/chunk"] = cpuSeconds * 1e6 / static_cast<double>(chunks);
        state.counters["ctxsw/chunk"] = static_cast<double>(contextSwitches) / static_cast<double>(chunks);
    }
}
BENCHMARK(BM_Update)
    ->ArgNames({"MiB", "largest", "trace"})
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1}, {0}})
    ->Args({4, 0, 1})
    ->Args({4, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    wxApp::SetInstance(new CBenchApp);
    if (!wxEntryStart(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
