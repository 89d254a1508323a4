#pragma once
// Runs lumo-update itself (the program the test target names with
// LUMO_UPDATE_PROGRAM) and collects its exit code and output.

#include <string>
#include <vector>

namespace LumoTest::Program {

struct SRun {
    int code = -1;
    std::string out;
    std::string err;
};

/// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// A temporary file name, removed with the object.
class CTempPath {
public:
    CTempPath();
    ~CTempPath();
    CTempPath(const CTempPath&) = delete;
    CTempPath& operator=(const CTempPath&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

/// Runs the program with `args` (already quoted for the shell), stdin empty,
/// at most 120 s.
SRun RunProgram(const std::string& args);

/// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

} // namespace LumoTest::Program
