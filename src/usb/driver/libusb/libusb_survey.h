#pragma once
// The bus survey (usb_survey.h) on libusb: the devices of a vendor id from
// libusb's device list, their speed and port path, and what usbfs and sysfs
// say about their nodes. Has a libusb context of its own, so that it can run
// beside the driver or without one.

#include <cstdint>
#include <memory>

#include "usb/driver/driver.h"
#include "usb/driver/usb_survey.h"

struct libusb_context;

namespace Brom::USB::Driver {

class CLibusbSurvey final : public IUsbSurvey {
public:
    /// A survey of `vendorId`'s devices; null with `error` (errno) when
    /// libusb cannot start.
    static std::unique_ptr<CLibusbSurvey> Create(uint16_t vendorId, int32_t& error);
    ~CLibusbSurvey() override;
    CLibusbSurvey(const CLibusbSurvey&) = delete;
    CLibusbSurvey& operator=(const CLibusbSurvey&) = delete;

    std::string LibraryVersion() const override;
    bool Survey(std::vector<SSurveyedDevice>& devices, int32_t& error) override;

private:
    CLibusbSurvey(libusb_context* context, uint16_t vendorId);

    libusb_context* const m_context;
    const uint16_t m_vendorId;
};

} // namespace Brom::USB::Driver
