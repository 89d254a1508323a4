; The Windows installer of Lumo Q7L OS Update (NSIS 3, Modern UI 2).
;   makensis -DVERSION=<x.y.z> -DEXE=<lumo-update.exe> -DCONSOLE_EXE=<lumo-update.com> -DIMAGE_TOOL=<lumo-image.exe>
;            -DOUTFILE=<lumo-update-setup-x.y.z.exe> installer.nsi
; Paths given are absolute (makensis works in this folder).
; Installs for all users into Program Files (64-bit), with a Start menu entry,
; an entry in "Apps & features" and an uninstaller that removes what it added.
; A 64-bit installer for a 64-bit program: it writes to the 64-bit Program
; Files and registry without redirection (and runs under a 64-bit Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION | EXE | CONSOLE_EXE | IMAGE_TOOL | OUTFILE
  !error "VERSION, EXE, CONSOLE_EXE, IMAGE_TOOL and OUTFILE must be defined"
!endif

!include "MUI2.nsh"
!include "x64.nsh"

!define APP_NAME "Lumo Q7L OS Update"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\LumoQ7LOSUpdate"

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

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=lumo-update.exe" "${EXE}"
  ; The same program for terminals: cmd.exe finds lumo-update.com first.
  File "/oname=lumo-update.com" "${CONSOLE_EXE}"
  File "/oname=lumo-image.exe" "${IMAGE_TOOL}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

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
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$INSTDIR\lumo-update.exe"
  Delete "$INSTDIR\lumo-update.com"
  Delete "$INSTDIR\lumo-image.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
