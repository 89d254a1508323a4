#pragma once
// lumo-update --doctor: checks what an update needs, one finding per check,
// each ok, warning or problem, and for a problem the fix in one sentence.
// The checks: the tool and the image it would install (and whether that
// image passes its check); the maker's instruments on USB (mode, speed,
// hubs), this user's permission on each and how it is granted, the udev rule
// and its cases, another program or a kernel driver holding it; the locks
// that keep the computer awake; a virtual machine or container; on Windows,
// what is not checked there yet.
//
// Nothing is written to an instrument: its identity is read with the
// transport's device query (control IN requests only), and whether the port
// would open is learnt by opening and closing it at once, which claims the
// interface for a moment and sends nothing.
//
// The doctor decides from what it is given (the driver, the bus survey, the
// host's facts, the locks' answers), so that each can come from the real
// system or from a test. Threads: the main thread; blocks on the driver.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/support/host_facts.h"
#include "app/support/sleep_lock_probe.h"

namespace Brom::USB::Driver {
class IDriver;
class IUsbSurvey;
}

enum class EDoctorLevel : int {
    Ok = 0,
    Warning = 1, ///< worth knowing; does not stop an update
    Problem = 2, ///< stops an update until it is fixed
};

/// "ok", "warning", "problem".
const char* DoctorLevelName(EDoctorLevel level);

struct SDoctorFinding {
    /// Which check: "tool", "image", "usb", "instrument", "permission",
    /// "udev-rule", "holder", "kernel-driver", "sleep-lock", "lid-lock",
    /// "virtualization", "driver-package".
    std::string check;
    /// The instrument's USB port for a per-instrument finding, else empty.
    std::string port;
    EDoctorLevel level = EDoctorLevel::Ok;
    /// What was found, one sentence.
    std::string text;
    /// The fix in one sentence: always for a problem, sometimes for a warning.
    std::string fix;
};

/// What the doctor looks at.
struct SDoctorInput {
    /// The installed driver (emulated or the platform's); null when it could
    /// not start (`driverError` says why).
    Brom::USB::Driver::IDriver* driver = nullptr;
    std::string driverError;
    /// The bus survey; null when there is none (emulated instruments, or a
    /// platform without one: `surveyError` says why).
    Brom::USB::Driver::IUsbSurvey* survey = nullptr;
    std::string surveyError;
    /// The instruments are emulated (--emulate): no bus, node or rule to check.
    bool emulated = false;
    SHostFacts host;
    SSleepLockProbe locks;
    /// The image a run would install, the --image file (empty: embedded), and
    /// why it could not be read (then `image` is empty).
    std::span<const uint8_t> image;
    std::string imageFile;
    std::string imageError;
};

class CDoctor {
public:
    explicit CDoctor(SDoctorInput input);
    CDoctor(const CDoctor&) = delete;
    CDoctor& operator=(const CDoctor&) = delete;

    /// Runs every check, in a fixed order.
    std::vector<SDoctorFinding> Run();

    /// 0 when no finding is a problem, 1 otherwise.
    static int ExitCode(const std::vector<SDoctorFinding>& findings);
    /// One line per finding ("ok       usb  ..."), the fix indented below a
    /// problem's line, then a summary line. Ends in a newline.
    static std::string FormatText(const std::vector<SDoctorFinding>& findings);
    /// JSON lines: one {"event":"check",...} per finding, then
    /// {"event":"result","problems":N,"warnings":N,"exitCode":C}.
    static std::string FormatJson(const std::vector<SDoctorFinding>& findings);

private:
    void Add(const char* check, const std::string& port, EDoctorLevel level, std::string text, std::string fix = {});
    void CheckTool();
    void CheckImage();
    void CheckInstruments();
    void CheckUdevRule();
    void CheckLocks();
    void CheckVirtualization();
    void CheckWindowsDriver();
    /// The fix for a node this user may not open, from the installed rules.
    std::string PermissionFix() const;

    SDoctorInput m_input;
    std::vector<SDoctorFinding> m_findings;
};
