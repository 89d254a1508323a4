#pragma once
// Who has a device node open: the processes whose open files include it, as
// far as /proc lets this user see them (other users' processes are hidden
// without privileges). Used to name the program that holds an instrument.

#include <string>
#include <sys/types.h>

namespace Brom::USB::Driver {

/// The first process other than `self` with `node` open, as
/// "<command name> (process <pid>)"; empty when none is visible or the node
/// cannot be examined. `procRoot` is where the process table is mounted.
/// Any thread; reads the file system only.
std::string FindNodeHolder(const std::string& node, pid_t self, const std::string& procRoot = "/proc");

} // namespace Brom::USB::Driver
