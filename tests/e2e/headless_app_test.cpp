// The terminal program's end, in-process: once its console event loop has
// ended, nothing of the run may wake it. The toolkit deletes the loop as
// soon as it returns; a transport or keep-awake thread that queues an event
// at that moment wakes a loop that is going away (the program then hangs
// at its end, and no longer dies of SIGTERM). And once the run is over, the
// stop signals are the system's again.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>

#include "app/resources/embedded_image.h"
#include "app/setup/command_line.h"
#include "app/setup/exit_codes.h"
#include "app/terminal/headless_app.h"
#include "support/logind_mock.h"

namespace {

std::atomic<int> g_lateWakeUps{0};

/// The program's application, telling how often something wakes it after
/// its event loop has ended.
class CWatchedApp : public CHeadlessApp {
public:
    using CHeadlessApp::CHeadlessApp;

    void OnEventLoopExit(wxEventLoopBase* loop) override
    {
        CHeadlessApp::OnEventLoopExit(loop);
        m_loopEnded = true;
    }
    void WakeUpIdle() override
    {
        if (m_loopEnded)
            ++g_lateWakeUps;
        CHeadlessApp::WakeUpIdle();
    }

private:
    std::atomic<bool> m_loopEnded{false};
};

/// Runs the terminal program in this process, as main does.
int RunWatched(const std::vector<std::string>& args)
{
    SCommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(args, commandLine, error)) {
        ADD_FAILURE() << error;
        return -1;
    }
    g_lateWakeUps = 0;
    wxAppConsole::SetInstance(new CWatchedApp(commandLine, EmbeddedOsImage()));
    int argc = 1;
    char program[] = "lumo-update";
    char* argv[] = {program, nullptr};
    return wxEntry(argc, argv);
}

sighandler_t Disposition(int signal)
{
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

// logind is frozen: the keep-awake's requests are still under way when the
// run ends, and their cancelled answers come as the program ends.
TEST(TerminalRunEnd, NothingWakesTheLoopOnceItHasEndedAndStopSignalsAreTheSystemsAgain)
{
    LumoTest::CLogindMock logind;
    std::string why;
    if (!logind.Start(true, why))
        GTEST_SKIP() << why;
    logind.Pause();

    const struct {
        const char* scenario;
        const char* mode;
        int code;
    } cases[] = {
        {"normal", "--headless", kExitDone},
        {"no-it", "--headless", kExitFailed},
        {"refuse-erase", "--json", kExitFailed},
        {"unplug,phase=data,chunk=3", "--headless", kExitFailed},
        {"normal", "--check", kExitUpdateAvailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.scenario);
        const int code = RunWatched({c.mode, std::string("--emulate=") + c.scenario + ",speed=fast"});
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(g_lateWakeUps.load(), 0) << "woken after its event loop ended";
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            EXPECT_EQ(Disposition(signal), SIG_DFL) << "signal " << signal;
    }
    logind.Resume();
}

} // namespace
