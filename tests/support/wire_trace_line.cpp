/*
 * Turns the text of a wire trace into records for tests. The text is cut at newlines, each line
 * goes through the strict splitter, and the good ones come back in their order. A bad line, an
 * empty one included, adds a non-fatal failure to the running test, so the rest is still read.
 */
#include "support/wire_trace_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace LumoTest {

bool ParseTraceLine(const std::string& line, STraceLine& parsed)
{
    const size_t firstSpace = line.find(' ');
    // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
    // the sum below cannot overflow.
    if (firstSpace == 0 || firstSpace == std::string::npos || firstSpace > 19)
        return false;
    uint64_t micros = 0;
    for (size_t i = 0; i < firstSpace; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        micros = micros * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    const std::string direction = line.substr(firstSpace + 1, 2);
    if ((direction != "tx" && direction != "rx") || line.size() < firstSpace + 4 || line[firstSpace + 3] != ' ')
        return false;
    const std::string hex = line.substr(firstSpace + 4);
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // Written only once the whole line has passed; on false the caller's value is untouched.
    parsed = STraceLine{micros, direction, hex};
    return true;
}

std::vector<STraceLine> ParseTrace(const std::string& text)
{
    std::vector<STraceLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        STraceLine parsed;
        EXPECT_TRUE(ParseTraceLine(line, parsed)) << "not a trace line: " << line.substr(0, 60);
        if (ParseTraceLine(line, parsed))
            lines.push_back(parsed);
    }
    return lines;
}

} // namespace LumoTest
