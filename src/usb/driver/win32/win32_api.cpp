#include "usb/driver/win32/win32_api.h"

namespace Brom::USB::Driver {

const SWin32Api& SystemWin32Api()
{
    static const SWin32Api api{
        &::SetupDiGetClassDevsA,
        &::SetupDiEnumDeviceInterfaces,
        &::SetupDiGetDeviceInterfaceDetailA,
        &::SetupDiGetDeviceRegistryPropertyA,
        &::SetupDiDestroyDeviceInfoList,
        &::CreateFileA,
        &::CloseHandle,
        &::DeviceIoControl,
        &::ReadFile,
        &::WriteFile,
        &::GetOverlappedResult,
        &::CancelIoEx,
        &::CreateIoCompletionPort,
        &::GetQueuedCompletionStatus,
        &::PostQueuedCompletionStatus,
        &::IsWow64Process,
        &::RegisterDeviceNotificationA,
        &::UnregisterDeviceNotification,
    };
    return api;
}

} // namespace Brom::USB::Driver
