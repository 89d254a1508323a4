// USB results: texts by code, the system's text for the detail, the exception.
#include <cerrno>

#include <gtest/gtest.h>

#include "usb/driver/driver.h"
#include "usb/result.h"

using Brom::USB::ResultText;
using Brom::USB::SUSBResult;
using Brom::USB::XUSBException;

namespace {

// Takes the system's wording from the driver layer, so the expected texts follow the platform
// instead of being written out here.
std::string System(int error) { return Brom::USB::Driver::ErrorText(error); }

struct SFixedText {
    int32_t code;
    const char* text;
};

} // namespace

TEST(ResultText, FixedTexts_AreExact)
{
    const SFixedText cases[] = {
        {0, "Success"},
        {2, "Device already opened by another application"},
        {3, "Bulk pipe read cancelled"},
        {4, "Bulk pipe write cancelled"},
        {5, "Unable to start an async bulk read: A read already sent out"},
        {6, "Interrupt pipe read cancelled"},
        {10, "Unknown internal error"},
        {11, "No matching overlapped structure"},
        {12, "Undefined product type"},
        {13, "Device not supported"},
        {33, "Unknown error"},
    };
    // EIO is passed although these texts have no room for it: a system message added to one of
    // them would break the exact match.
    for (const auto& c : cases)
        EXPECT_EQ(ResultText({c.code, EIO}), c.text) << "code " << c.code;
}

TEST(ResultText, TextsWithSystemMessage_CarryTheTextOfTheDetail)
{
    const SFixedText cases[] = {
        {1, "Unable to open device: "},
        {7, "Bulk pipe read failed: "},
        {8, "Bulk pipe write failed: "},
        {9, "Interrupt pipe read failed: "},
        {14, "PostMessage failed: "},
        {15, "WaitForMultiple failed: "},
        {16, "BuildDeviceList failed: "},
        {17, "RegisterEvent failed: "},
        {18, "UnregisterEvent failed: "},
        {19, "Unable to create IOCompletionPort: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResultText({c.code, EACCES}), std::string(c.text) + System(EACCES)) << "code " << c.code;
    // One text is written out in full, because the loop takes its ending from ErrorText and would
    // not notice a wrong wording there.
    EXPECT_EQ(ResultText({1, EACCES}), "Unable to open device: Permission denied");
}

TEST(ResultText, CodesWithoutText_AreUnknownResult)
{
    // Covers the gap from 20 to 32 at both ends and inside, the codes after 33, and values far
    // outside the table, down to the smallest int32_t. Code 33 is left out since it has a text of
    // its own.
    for (int32_t code : {20, 25, 32, 34, 35, 1000, -1, INT32_MIN})
        EXPECT_EQ(ResultText({code, 0}), "Unknown result") << "code " << code;
}

TEST(ResultText, WriteFailedWithDetailZero_HasTheSystemTextForZero)
{
    // Zero is treated like other details: its system text is still added and the prefix does not
    // stand alone.
    EXPECT_EQ(ResultText({8, 0}), "Bulk pipe write failed: " + System(0));
}

TEST(USBResult, Unset_IsUnknownResultWithDetailZero)
{
    const SUSBResult r;
    // 34 is the code of a result nobody has set, for the plain struct and for a default exception
    // alike. ResultText gives "Unknown result" for it.
    EXPECT_EQ(r.code, 34);
    EXPECT_EQ(r.detail, 0u);
    EXPECT_EQ(XUSBException().Result().code, 34);
}

TEST(USBResult, Exception_CarriesItsResultWhenCaughtByReference)
{
    try {
        throw XUSBException(7, EPIPE);
    } catch (const std::exception& e) {
        // Catching by reference keeps the whole object, so the cast from std::exception finds the
        // derived type and its result.
        const auto* usb = dynamic_cast<const XUSBException*>(&e);
        ASSERT_NE(usb, nullptr);
        EXPECT_EQ(usb->Result().code, 7);
        EXPECT_EQ(usb->Result().detail, static_cast<uint32_t>(EPIPE));
    }
}
