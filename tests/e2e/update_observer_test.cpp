// The update engine's observers, on the real engine, port and transport
// against the emulated instrument: the phases an update passes, the bytes
// acknowledged, and one end with its cause, told to every observer, before
// the failure's text shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/resources/embedded_image.h"
#include "app/stack/update_stack.h"
#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "usb/factory.h"
#include "support/emulated_setup.h"
#include "support/pump.h"
#include "support/recording_progress.h"
#include "usb/driver/driver.h"

namespace {

/// Records what the engine tells it, and how many texts the display had
/// shown when the end came.
class CRecordingObserver final : public IUpdateObserver {
public:
    // Keeps a reference to the display, not a copy, so the display must outlive the observer. The
    // test declares it first for that reason.
    explicit CRecordingObserver(const LumoTest::CRecordingProgress& display) : m_display(display) {}

    void OnUpdatePhase(EUpdatePhase phase) override { phases.push_back(phase); }
    // Checks the order of the reports as they arrive: acknowledged bytes may stay equal from one
    // call to the next but may not fall or pass the total. The last entry of bytes is thus also
    // the highest.
    void OnUpdateBytes(uint32_t acknowledged, uint32_t total) override
    {
        EXPECT_LE(acknowledged, total);
        if (!bytes.empty()) {
            EXPECT_GE(acknowledged, bytes.back()) << "acknowledged bytes go back";
        }
        bytes.push_back(acknowledged);
        this->total = total;
    }
    // Takes the two counts at the moment of the end, so the test can later tell texts and phases
    // that came before it from those that followed.
    void OnUpdateEnded(const SUpdateEnd& end) override
    {
        ends.push_back(end);
        messagesAtEnd = m_display.messages.size();
        phasesAtEnd = phases.size();
    }

    std::vector<EUpdatePhase> phases;
    std::vector<uint32_t> bytes;
    uint32_t total = 0;
    std::vector<SUpdateEnd> ends;
    size_t messagesAtEnd = 0;
    size_t phasesAtEnd = 0;

private:
    const LumoTest::CRecordingProgress& m_display;
};

using P = EUpdatePhase;
// The phases of an update that starts in OS mode and runs to its end. The wrong-build case shares
// them because it passes the same phases and fails on the version reported afterwards.
const std::vector<P> kFromOsMode = {P::Connecting, P::Ready,   P::RebootToUpdate,
                                    P::Erasing,    P::Writing, P::RebootToOs};

// Runs each scenario on its own driver setup, stack and display, then compares what two observers
// heard with the row of the table.
TEST(UpdateObserver, EachScenario_PhasesInOrderAndOneEndWithItsCause)
{
    // The last entry of phases is also the phase expected in the end report, so a row needs at
    // least one. A null text means that the wording is taken from the end report itself.
    const struct {
        const char* scenario;
        std::vector<P> phases;
        EUpdateCause cause;
        const char* text;
    } cases[] = {
        {"normal", kFromOsMode, EUpdateCause::None, "Update completed successfully."},
        {"update-mode", {P::Connecting, P::Ready, P::Erasing, P::Writing, P::RebootToOs}, EUpdateCause::None,
         "Update completed successfully."},
        {"refuse-erase", {P::Connecting, P::Ready, P::RebootToUpdate, P::Erasing}, EUpdateCause::EraseRefused,
         "ERROR: Instrument refused to erase flash block 0."},
        {"refuse-data", {P::Connecting, P::Ready, P::RebootToUpdate, P::Erasing, P::Writing},
         EUpdateCause::DataRefused, "ERROR: Instrument refused the update data."},
        {"refuse-end", {P::Connecting, P::Ready, P::RebootToUpdate, P::Erasing, P::Writing},
         EUpdateCause::ChecksumRejected, "ERROR: Instrument rejected the checksum of the update."},
        {"no-it", {P::Connecting, P::Ready, P::RebootToUpdate}, EUpdateCause::NoItProtocol,
         "ERROR: Instrument does not support IT-protocol."},
        {"stuck-in-os", {P::Connecting, P::Ready, P::RebootToUpdate}, EUpdateCause::NotInUpdateMode,
         "ERROR: Synth is still not in update mode after reboot."},
        {"wrong-build", kFromOsMode, EUpdateCause::VersionMismatch,
         "ERROR: Update seems to have failed. Lumo Q7L has version 112, build 183"},
        // The pipes fail as it leaves: the first failure's text is the
        // port's, whichever pipe fails first.
        {"unplug,phase=data,chunk=3", {P::Connecting, P::Ready, P::RebootToUpdate, P::Erasing, P::Writing},
         EUpdateCause::Disconnected, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        SDriverSetup setup;
        std::string error;
        // The emulated driver has to be in place before the stack starts USB. The speed option is
        // appended to the scenario, as in "unplug,phase=data,chunk=3,speed=fast".
        ASSERT_TRUE(LumoTest::InstallEmulated({std::string(c.scenario) + ",speed=fast"}, setup, error)) << error;
        {
            // Locals are destroyed in reverse order, so the stack goes before the observers and
            // the display that its engine was given.
            LumoTest::CRecordingProgress display;
            CRecordingObserver first(display);
            CRecordingObserver second(display);
            CUpdateStack stack;
            wxEvtHandler events;
            ASSERT_TRUE(stack.StartUsb(&events, {}, error)) << error;
            CUpdateEngine& engine = stack.CreateEngine(display);
            engine.AddObserver(first);
            engine.AddObserver(second);
            // If the repeated registration counted, the first observer would hear everything
            // twice, and both the phase list and the single end checked below would fail.
            engine.AddObserver(first); // once is enough
            const auto image = EmbeddedOsImage();
            // The update is started once the display has been enabled; starting straight after
            // StartUsb would not wait for the instrument to be ready.
            ASSERT_TRUE(LumoTest::PumpUntil([&] { return display.enabled; }, std::chrono::seconds(30)));
            ASSERT_TRUE(engine.StartUpdate(image.data(), static_cast<uint32_t>(image.size())));
            // Success and failure both finish this wait, since either one is reported as an end.
            // The cause is judged afterwards.
            ASSERT_TRUE(LumoTest::PumpUntil([&] { return !first.ends.empty(); }, std::chrono::seconds(60)));
            // Let anything late arrive: no second end may follow.
            LumoTest::PumpUntil([] { return false; }, std::chrono::milliseconds(300));

            // Up to the end; an instrument that comes back afterwards is
            // waited for and asked again.
            EXPECT_EQ(std::vector<P>(first.phases.begin(), first.phases.begin() + first.phasesAtEnd), c.phases);
            // An assertion that stops the test, because front() on an empty list is undefined.
            ASSERT_EQ(first.ends.size(), 1u);
            const SUpdateEnd& end = first.ends.front();
            EXPECT_EQ(end.cause, c.cause) << UpdateCauseName(end.cause);
            // The end must name the phase in which the update stopped: Erasing for refuse-erase,
            // RebootToOs for a completed update.
            EXPECT_EQ(end.phase, c.phases.back());
            // Without a text in the row, the comparison with end.text holds by itself. What
            // remains tested is that the text is not empty and that the display showed it once.
            const std::string text = c.text ? c.text : end.text;
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(end.text, text);
            // The failure's text shows once, after the observers heard of it;
            // a success is told after its text.
            const auto shown = std::count(display.messages.begin(), display.messages.end(), text);
            EXPECT_EQ(shown, 1) << text;
            // Guards the index used next. With 5 texts shown at the end, a success must be text 4,
            // already there, and a failure text 5, which needs a sixth. A success with no text
            // shown wraps 0 - 1 to a huge number and stops here.
            ASSERT_LT(first.messagesAtEnd - (c.cause == EUpdateCause::None ? 1 : 0), display.messages.size());
            if (c.cause == EUpdateCause::None)
                EXPECT_EQ(display.messages[first.messagesAtEnd - 1], text);
            else
                EXPECT_EQ(display.messages[first.messagesAtEnd], text);
            // A completed update must have acknowledged the whole image. A failed one may stop at
            // any byte, or before the first, so its counts are not compared with the size.
            if (c.cause == EUpdateCause::None) {
                ASSERT_FALSE(first.bytes.empty());
                EXPECT_EQ(first.bytes.back(), image.size());
                EXPECT_EQ(first.total, image.size());
            }

            // The second observer heard the same.
            EXPECT_EQ(second.phases, first.phases);
            // Compares the whole lists, including whatever arrived after the end.
            EXPECT_EQ(second.bytes, first.bytes);
            ASSERT_EQ(second.ends.size(), 1u);
            EXPECT_EQ(second.ends.front().cause, end.cause);
            engine.RemoveObserver(second);
            stack.Stop();
        }
        // Comes after the inner block, so the stack is already destroyed when the driver setting
        // changes.
        Brom::USB::Driver::Install(nullptr);
    }
}

TEST(UpdateObserver, CauseNames_AreDistinctShortNames)
{
    std::vector<std::string> names;
    // Walks the values from 0 to NotReady by number. A cause placed after NotReady in the
    // enumeration would not be visited, so this bound has to move with it.
    for (int i = 0; i <= static_cast<int>(EUpdateCause::NotReady); ++i) {
        const std::string name = UpdateCauseName(static_cast<EUpdateCause>(i));
        EXPECT_NE(name, "unknown") << i;
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        // The name is looked up before it is added, so a count above 0 means that an earlier cause
        // has the same name.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
        names.push_back(name);
    }
}

} // namespace
