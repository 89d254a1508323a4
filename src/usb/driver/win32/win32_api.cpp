/*
 * Fills the table of system calls with the real Windows functions, once, and hands out the same
 * read-only instance to every caller.
 */
#include "usb/driver/win32/win32_api.h"

namespace Brom::USB::Driver {

const SWin32Api& SystemWin32Api()
{
    // Entries are matched by position, so their order must follow the struct's members.
    // WinUsb_ReadPipe and WinUsb_WritePipe share a type: swapping them would still compile.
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
        &::WinUsb_Initialize,
        &::WinUsb_Free,
        &::WinUsb_QueryInterfaceSettings,
        &::WinUsb_QueryPipe,
        &::WinUsb_SetPipePolicy,
        &::WinUsb_ReadPipe,
        &::WinUsb_WritePipe,
        &::WinUsb_ControlTransfer,
        &::WinUsb_ResetPipe,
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
