#pragma once
// The support commands of the program, run from the terminal without a
// window: --doctor (doctor.h), --history (update_history.h) and --report FILE
// (support_report.h).

#include <cstdint>
#include <span>
#include <string>

#include "app/setup/command_line.h"

/// Runs the support command `commandLine` names and returns the exit code:
/// --doctor 0 when nothing blocks an update, 1 otherwise; --history 0, or 1
/// when the history cannot be read; --report 0 when the file was written,
/// 1 otherwise. `image` is the image a run would install, or empty with
/// `imageError` saying why the --image file cannot be used. Main thread,
/// before the toolkit has started (it initialises its console part).
int RunSupportCommand(const SCommandLine& commandLine, std::span<const uint8_t> image, const std::string& imageError);
