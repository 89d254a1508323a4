#pragma once
// A folder of its own under /tmp for one test, removed with everything in it
// when the test ends; and a file's bytes read whole.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace LumoTest {

class TempDir {
public:
    /// `prefix` names the folder: /tmp/<prefix>-XXXXXX.
    explicit TempDir(const std::string& prefix)
    {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (const char* made = ::mkdtemp(name.data()))
            path = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path; ///< empty when the folder could not be made
};

/// Every byte of the file (none when it cannot be read).
inline std::vector<uint8_t> ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace LumoTest
