/*
 * Turns a result code and its system error number into one line of text. The code is the index
 * into a fixed table, and the driver layer supplies the system's message where the table text has
 * a placeholder. Nothing here is modified after start, so each call works on its own copy of the
 * text.
 */
#include "usb/result.h"

#include "usb/driver/driver.h"

namespace Brom::USB {

namespace {

// Texts by code, in the order of EResultCode; a "%s" is replaced by the
// system's text for the detail.
constexpr const char* kTexts[] = {
    "Success",                                                    // kResultSuccess
    "Unable to open device: %s",                                  // kResultOpenFailed
    "Device already opened by another application",               // kResultDeviceBusy
    "Bulk pipe read cancelled",                                   // kResultReadCancelled
    "Bulk pipe write cancelled",                                  // kResultWriteCancelled
    "Unable to start an async bulk read: A read already sent out",// kResultReadPending
    "Interrupt pipe read cancelled",                              // kResultInterruptCancelled
    "Bulk pipe read failed: %s",                                  // kResultReadFailed
    "Bulk pipe write failed: %s",                                 // kResultWriteFailed
    "Interrupt pipe read failed: %s",                             // kResultInterruptFailed
    "Unknown internal error",                                     // kResultInternalError
    "No matching overlapped structure",                           // kResultNoMatchingTransfer
    "Undefined product type",                                     // kResultUndefinedProduct
    "Device not supported",                                       // kResultNotSupported
    "PostMessage failed: %s",                                     // kResultPostFailed
    "WaitForMultiple failed: %s",                                 // kResultWaitFailed
    "BuildDeviceList failed: %s",                                 // kResultDeviceListFailed
    "RegisterEvent failed: %s",                                   // kResultRegisterEventFailed
    "UnregisterEvent failed: %s",                                 // kResultUnregisterEventFailed
    "Unable to create IOCompletionPort: %s",                      // kResultStartFailed
};
// Catches an entry added or dropped on one side only. Two entries in the wrong order still compile
// and would give each other's text.
static_assert(std::size(kTexts) == kResultTextCount, "one text per code below kResultTextCount");

} // namespace

std::string ResultText(const SUSBResult& result)
{
    // This code has no entry in kTexts, so it is answered before the range check and the lookup.
    if (result.code == kResultUnknownError)
        return "Unknown error";
    // Guards the index: with the 20 texts above, 19 is the last code looked up, while 20 and -1
    // both end here.
    if (result.code < 0 || result.code >= kResultTextCount)
        return "Unknown result";
    std::string text = kTexts[result.code];
    const auto placeholder = text.find("%s");
    // Texts without a placeholder ignore the detail. For code 1 with detail 5, the two characters
    // "%s" after "Unable to open device: " give way to the driver's text for error 5. Only the
    // first placeholder is replaced, and the inserted text is not searched again, so a "%s" inside
    // it stays as it is.
    if (placeholder != std::string::npos)
        text.replace(placeholder, 2, Driver::ErrorText(static_cast<int32_t>(result.detail)));
    return text;
}

} // namespace Brom::USB
