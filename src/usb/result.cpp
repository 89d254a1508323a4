#include "usb/result.h"

#include "usb/driver/driver.h"

namespace Brom::USB {

namespace {

// Texts by code; a "%s" is replaced by the system's text for the detail.
constexpr const char* kTexts[] = {
    "Success",                                                    // 0
    "Unable to open device: %s",                                  // 1
    "Device already opened by another application",               // 2
    "Bulk pipe read cancelled",                                   // 3
    "Bulk pipe write cancelled",                                  // 4
    "Unable to start an async bulk read: A read already sent out",// 5
    "Interrupt pipe read cancelled",                              // 6
    "Bulk pipe read failed: %s",                                  // 7
    "Bulk pipe write failed: %s",                                 // 8
    "Interrupt pipe read failed: %s",                             // 9
    "Unknown internal error",                                     // 10
    "No matching overlapped structure",                           // 11
    "Undefined product type",                                     // 12
    "Device not supported",                                       // 13
    "PostMessage failed: %s",                                     // 14
    "WaitForMultiple failed: %s",                                 // 15
    "BuildDeviceList failed: %s",                                 // 16
    "RegisterEvent failed: %s",                                   // 17
    "UnregisterEvent failed: %s",                                 // 18
    "Unable to create IOCompletionPort: %s",                      // 19
};
constexpr int32_t kUnknownError = 33;

} // namespace

std::string ResultText(const SUSBResult& result)
{
    if (result.code == kUnknownError)
        return "Unknown error";
    if (result.code < 0 || result.code >= static_cast<int32_t>(std::size(kTexts)))
        return "Unknown result";
    std::string text = kTexts[result.code];
    const auto placeholder = text.find("%s");
    if (placeholder != std::string::npos)
        text.replace(placeholder, 2, Driver::ErrorText(static_cast<int32_t>(result.detail)));
    return text;
}

} // namespace Brom::USB
