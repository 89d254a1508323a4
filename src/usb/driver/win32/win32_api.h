#pragma once
// Every call the Windows driver backend makes to the system that reaches the
// instrument's kernel driver, WinUSB, SetupAPI or the I/O completion port, as
// one table of function pointers. The program uses the system's own functions
// (SystemWin32Api); tests put a model of the driver in their place and keep
// the real completion port and events.

#include <windows.h>

#include <dbt.h>
#include <setupapi.h>
#include <winusb.h>

namespace Brom::USB::Driver {

struct SWin32Api {
    // Device interfaces (SetupAPI).
    decltype(&::SetupDiGetClassDevsA) getClassDevs = nullptr;
    decltype(&::SetupDiEnumDeviceInterfaces) enumDeviceInterfaces = nullptr;
    decltype(&::SetupDiGetDeviceInterfaceDetailA) getDeviceInterfaceDetail = nullptr;
    decltype(&::SetupDiGetDeviceRegistryPropertyA) getDeviceRegistryProperty = nullptr;
    decltype(&::SetupDiDestroyDeviceInfoList) destroyDeviceInfoList = nullptr;

    // The driver's handles.
    decltype(&::CreateFileA) createFile = nullptr;
    decltype(&::CloseHandle) closeHandle = nullptr;
    decltype(&::DeviceIoControl) deviceIoControl = nullptr;
    decltype(&::ReadFile) readFile = nullptr;
    decltype(&::WriteFile) writeFile = nullptr;
    decltype(&::GetOverlappedResult) getOverlappedResult = nullptr;
    decltype(&::CancelIoEx) cancelIoEx = nullptr;

    // WinUSB, for a device whose bound service is WinUSB.
    decltype(&::WinUsb_Initialize) winUsbInitialize = nullptr;
    decltype(&::WinUsb_Free) winUsbFree = nullptr;
    decltype(&::WinUsb_QueryInterfaceSettings) winUsbQueryInterfaceSettings = nullptr;
    decltype(&::WinUsb_QueryPipe) winUsbQueryPipe = nullptr;
    decltype(&::WinUsb_SetPipePolicy) winUsbSetPipePolicy = nullptr;
    decltype(&::WinUsb_ReadPipe) winUsbReadPipe = nullptr;
    decltype(&::WinUsb_WritePipe) winUsbWritePipe = nullptr;
    decltype(&::WinUsb_ControlTransfer) winUsbControlTransfer = nullptr;
    decltype(&::WinUsb_ResetPipe) winUsbResetPipe = nullptr;

    // The completion port.
    decltype(&::CreateIoCompletionPort) createIoCompletionPort = nullptr;
    decltype(&::GetQueuedCompletionStatus) getQueuedCompletionStatus = nullptr;
    decltype(&::PostQueuedCompletionStatus) postQueuedCompletionStatus = nullptr;

    // The process, and device-change notification.
    decltype(&::IsWow64Process) isWow64Process = nullptr;
    decltype(&::RegisterDeviceNotificationA) registerDeviceNotification = nullptr;
    decltype(&::UnregisterDeviceNotification) unregisterDeviceNotification = nullptr;
};

/// The system's own functions.
const SWin32Api& SystemWin32Api();

} // namespace Brom::USB::Driver
