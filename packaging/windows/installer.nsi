; The Windows installer of Lumo Q7L OS Update (NSIS 3, Modern UI 2).
;   makensis -DVERSION=<x.y.z> -DEXE=<lumo-update.exe> -DCONSOLE_EXE=<lumo-update.com> -DIMAGE_TOOL=<lumo-image.exe>
;            -DDRIVER_DIR=<folder of lumo-q7l.inf and .cat> -DOUTFILE=<lumo-update-setup-x.y.z.exe> installer.nsi
; Paths given are absolute (makensis works in this folder).
; Installs for all users into Program Files (64-bit), with a Start menu entry,
; an entry in "Apps & features" and an uninstaller that removes what it added.
; The instrument's driver package (WinUSB bound to the instrument) is put in
; the driver store and installed on the instrument with pnputil (the
; installer runs elevated); the uninstaller deletes it from the store again.
; A 64-bit installer for a 64-bit program: it writes to the 64-bit Program
; Files and registry without redirection (and runs under a 64-bit Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION | EXE | CONSOLE_EXE | IMAGE_TOOL | DRIVER_DIR | OUTFILE
  !error "VERSION, EXE, CONSOLE_EXE, IMAGE_TOOL, DRIVER_DIR and OUTFILE must be defined"
!endif

!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"

!define APP_NAME "Lumo Q7L OS Update"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\LumoQ7LOSUpdate"
; The line of our INF that tells its copies in the driver store (oem<n>.inf)
; from every other package's.
!define DRIVER_MARK "CatalogFile = lumo-q7l.cat"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "The Lumo Q7L OS Update developers"

!define MUI_ICON "lumo-update.ico"
!define MUI_UNICON "lumo-update.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\lumo-update.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${APP_NAME} needs a 64-bit Windows."
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; Deletes every copy of our driver package from the driver store, and the
; driver from the instruments it serves. Windows names a copy oem<n>.inf:
; each is read for our INF's mark.
Function un.RemoveDriverPackages
  ; System32 itself, not the 32-bit view, for pnputil.
  ${DisableX64FSRedirection}
  FindFirst $0 $1 "$WINDIR\INF\oem*.inf"
  ${DoWhile} $1 != ""
    StrCpy $4 "no"
    ClearErrors
    FileOpen $2 "$WINDIR\INF\$1" r
    ${IfNot} ${Errors}
      ${Do}
        ClearErrors
        FileRead $2 $3
        ${If} ${Errors}
          ${Break}
        ${EndIf}
        StrLen $7 "${DRIVER_MARK}"
        StrCpy $5 $3 $7
        ${If} $5 == "${DRIVER_MARK}"
          StrCpy $4 "yes"
          ${Break}
        ${EndIf}
      ${Loop}
      FileClose $2
    ${EndIf}
    ${If} $4 == "yes"
      DetailPrint "Removing the instrument's driver package $1"
      nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /delete-driver $1 /uninstall /force'
      Pop $6
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  ${EnableX64FSRedirection}
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=lumo-update.exe" "${EXE}"
  ; The same program for terminals: cmd.exe finds lumo-update.com first.
  File "/oname=lumo-update.com" "${CONSOLE_EXE}"
  File "/oname=lumo-image.exe" "${IMAGE_TOOL}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The instrument's driver: WinUSB, bound to it in the OS and in update
  ; mode. pnputil adds the package to the driver store and installs it on an
  ; instrument plugged in now; one plugged in later gets it from the store.
  SetOutPath "$INSTDIR\driver"
  File "/oname=lumo-q7l.inf" "${DRIVER_DIR}\lumo-q7l.inf"
  File "/oname=lumo-q7l.cat" "${DRIVER_DIR}\lumo-q7l.cat"
  SetOutPath "$INSTDIR"
  ${DisableX64FSRedirection}
  nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\lumo-q7l.inf" /install'
  Pop $0
  ${EnableX64FSRedirection}
  ; 0: installed; 259 (ERROR_NO_MORE_ITEMS): in the store, no instrument
  ; plugged in now; 3010: installed, a restart finishes it.
  ${If} $0 != 0
  ${AndIf} $0 != 259
  ${AndIf} $0 != 3010
    DetailPrint "pnputil could not install the instrument's driver (exit code $0)"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Lumo Q7L driver could not be installed (pnputil exit code $0).$\r$\nThe program is installed; run this installer again to retry the driver." /SD IDOK
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DriverInstallResult" "$0"

  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\lumo-update.exe" "" "$INSTDIR\lumo-update.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\lumo-update.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.RemoveDriverPackages
  Delete "$INSTDIR\driver\lumo-q7l.inf"
  Delete "$INSTDIR\driver\lumo-q7l.cat"
  RMDir "$INSTDIR\driver"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$INSTDIR\lumo-update.exe"
  Delete "$INSTDIR\lumo-update.com"
  Delete "$INSTDIR\lumo-image.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
