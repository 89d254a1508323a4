/*
 * Checks the text FormatVersion makes of a version and build, first on chosen examples and then
 * against printf for every 16-bit version.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "engine/format_version.h"

namespace {

struct SVersionCase {
    uint16_t version;
    uint16_t build;
    const char* expected;
};

TEST(FormatVersion, Examples_BuildShownOnlyForOddVersions)
{
    // 113 is odd and shows its build; 112 is even and hides it.
    const SVersionCase cases[] = {
        {112, 182, "v1.12"},
        {112, 0, "v1.12"},
        {113, 5, "v1.13, build 5"},
        {30, 36, "v0.30"},
        {0, 0, "v0.00"},
        {1, 7, "v0.01, build 7"},
        {105, 3, "v1.05, build 3"},
        {100, 9, "v1.00"},
        {65535, 65535, "v655.35, build 65535"},
        {65534, 65535, "v655.34"},
    };
    for (const SVersionCase& c : cases)
        EXPECT_EQ(FormatVersion(c.version, c.build).ToStdString(), c.expected)
            << c.version << "/" << c.build;
}

TEST(FormatVersion, EveryVersion_EqualsTwoDecimalsOfVersionOver100)
{
    // The text must be what "v%.2f%s" gives for version / 100 (in the C
    // locale) for every 16-bit version.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // The C locale guarantees a point as decimal separator in snprintf.
    std::setlocale(LC_NUMERIC, "C");
    // The counter is wider than 16 bits; a uint16_t would wrap to 0 and the loop would never end.
    for (unsigned v = 0; v <= 0xFFFF; ++v) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "v%.2f%s", v / 100.0, v % 2 ? ", build 4242" : "");
        ASSERT_EQ(FormatVersion(static_cast<uint16_t>(v), 4242).ToStdString(), expected) << v;
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

} // namespace
