// lumo-update: installs the embedded OS (or a given image file) into a
// connected Lumo Q7L.
//
// Starts the window. The command line is read here, before the toolkit
// starts, so that options which run without a display can choose their own
// way (wxEntry needs a display for the window), and so that an image file
// that cannot be read or fails its check ends the program before anything
// is opened.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/init.h>

#include "app/window/application.h"
#include "app/setup/command_line.h"
#include "app/terminal/headless_app.h"
#include "app/setup/os_image_file.h"
#include "app/support/support_main.h"
#include "app/setup/version_text.h"
#include "file/user_file.h"

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

namespace {

/// True when the wire trace can be written to `path`: it is opened for
/// appending (created when missing) and closed again; the run opens it
/// afresh. False with the system's reason otherwise.
bool TraceFileWritable(const std::string& path, std::string& reason)
{
    // A FIFO is not opened here: closing it again would end its reader's
    // stream. The run opens it without waiting and says when nothing reads it.
    if (Lumo::File::NonRegularKind(path) == "a FIFO")
        return true;
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

/// True when a window can be shown: the GTK toolkit needs an X11 or Wayland
/// display named in the environment.
bool DisplayAvailable()
{
#if defined(__WXGTK__)
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
#else
    return true;
#endif
}

constexpr const char* kNoDisplayText =
    "lumo-update: no display to open the window on. To update from the terminal, use\n"
    "  lumo-update --headless\n"
    "(lumo-update --help lists the terminal options).\n";

} // namespace

int main(int argc, char** argv)
{
    SCommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(argc, argv, commandLine, error)) {
        std::fprintf(stderr, "lumo-update: %s\nTry 'lumo-update --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (commandLine.help) {
        std::fputs(CommandLineUsage("lumo-update").c_str(), stdout);
        return kExitDone;
    }
    if (commandLine.doctor || commandLine.history || !commandLine.reportFile.empty()) {
        // The doctor reports an image file that cannot be used as one of
        // its findings.
        std::vector<uint8_t> bytes;
        SImageVersion version;
        if (!commandLine.imageFile.empty() && LoadOsImageFile(commandLine.imageFile, bytes, version, error))
            SetProgramOsImage(std::move(bytes));
        return RunSupportCommand(commandLine, error.empty() ? ProgramOsImage() : std::span<const uint8_t>(), error);
    }
    if (!commandLine.imageFile.empty()) {
        std::vector<uint8_t> bytes;
        SImageVersion version;
        if (!LoadOsImageFile(commandLine.imageFile, bytes, version, error)) {
            std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
            return kExitUsage;
        }
        SetProgramOsImage(std::move(bytes));
    }
    if (commandLine.version) {
        // With --image, the OS version is the file's.
        bool valid = false;
        std::fputs(ProgramVersionText(ProgramOsImage(), commandLine.imageFile, valid).c_str(), stdout);
        return valid ? kExitDone : kExitFailed;
    }
    if (!commandLine.traceFile.empty()) {
        if (std::string reason; !TraceFileWritable(commandLine.traceFile, reason)) {
            std::fprintf(stderr, "lumo-update: cannot write the trace file %s: %s\n", commandLine.traceFile.c_str(),
                         reason.c_str());
            return kExitUsage;
        }
    }
    if (commandLine.headless || commandLine.list)
        return RunHeadless(commandLine, ProgramOsImage(), argv[0]);
    if (!DisplayAvailable()) {
        std::fputs(kNoDisplayText, stderr);
        return kExitUsage;
    }
    // The window reads --emulate and --trace from here; the toolkit sees no
    // options of ours.
    SetProgramCommandLine(commandLine);
    int wxArgc = 1;
    const int code = wxEntry(wxArgc, argv);
    // The toolkit could not start (a display that cannot be opened): it has
    // said why in its own words.
    if (code == -1) {
        std::fputs(kNoDisplayText, stderr);
        return kExitUsage;
    }
    return code;
}
