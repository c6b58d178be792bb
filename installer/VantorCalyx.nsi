; The Vantor Calyx 32 installer. Built on Linux by makensis from the layout
; `cmake --install` writes (see cmake/Release.cmake):
;   makensis -DVN_STAGE=<layout> -DVN_VERSION=<a.b.c.d> -DVN_OUTFILE=<setup.exe> VantorCalyx.nsi
;
; It puts the driver DLL(s) into the player's Drivers folder, registers each
; with the regsvr32 of its own bitness, reads each registration back, and
; writes an uninstaller that removes exactly what it put there.
; Silent: setup.exe /S [/D=<player folder>]; uninstall: "Uninstall Vantor Calyx 32.exe" /S.
; Exit codes (silent runs): 0 done, 2 no player folder found and none given,
; 3 installed but a registration did not take.

Unicode true
!ifndef VN_STAGE | VN_VERSION | VN_OUTFILE
  !error "VN_STAGE, VN_VERSION and VN_OUTFILE must be defined (-D)"
!endif

!define PRODUCT "Vantor Calyx 32"
!define COMPANY "Vantor"
; The driver's COM class; its registrations live in HKLM in each registry view.
!define CLASS_ID "{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}"
!define CLASS_KEY "SOFTWARE\Classes\CLSID\${CLASS_ID}"
!define ASIO_KEY "SOFTWARE\ASIO\${PRODUCT}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VantorCalyx32"
; Where the player lists its installations (32-bit registry view).
!define INSTALLATIONS_KEY "Software\Vantor\Orbis\Installations"
!define PLAYER_EXE "Calyx 32.exe"
!define DRIVERS "Drivers"
!define DLL32 "VantorCalyx32.dll"
!define DLL64 "VantorCalyx64.dll"
!define UNINSTALLER "Uninstall Vantor Calyx 32.exe"
!define EXIT_NO_FOLDER 2
!define EXIT_NOT_REGISTERED 3

; The 64-bit DLL is carried when the layout has it.
!if /FileExists "${VN_STAGE}/Drivers/${DLL64}"
  !define WITH_DLL64
!endif

!include LogicLib.nsh
!include x64.nsh
!include MUI2.nsh

Name "${PRODUCT}"
OutFile "${VN_OUTFILE}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
; No InstallDir: .onInit proposes the player's folder unless /D= named one.

VIProductVersion "${VN_VERSION}"
VIFileVersion "${VN_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} driver installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VN_VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VN_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${COMPANY}. All rights reserved."

Var RegistrationFailed

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${VN_STAGE}/LICENSE.txt"
!define MUI_DIRECTORYPAGE_TEXT_TOP "Choose the install folder of the Calyx 32 player (the folder that holds ${PLAYER_EXE}). The driver goes into its ${DRIVERS} subfolder: it takes the parent of its own folder as the player's install folder."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Player install folder"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckPlayerFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; $0 = the folder without a trailing backslash.
!macro StripBackslash VAR
  StrCpy $R9 ${VAR} 1 -1
  ${If} $R9 == "\"
    StrCpy ${VAR} ${VAR} -1
  ${EndIf}
!macroend

; The player's folder, found as the driver finds it: the installation named
; by the key's default value, else the first installation with a "Path".
; Sets $INSTDIR when one is found.
Function FindPlayerFolder
  SetRegView 32
  ReadRegStr $0 HKLM "${INSTALLATIONS_KEY}" ""
  ${If} $0 != ""
    ReadRegStr $1 HKLM "${INSTALLATIONS_KEY}\$0" "Path"
    ${If} $1 != ""
      !insertmacro StripBackslash $1
      StrCpy $INSTDIR $1
      Return
    ${EndIf}
  ${EndIf}
  StrCpy $2 0
  ${Do}
    EnumRegKey $0 HKLM "${INSTALLATIONS_KEY}" $2
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $1 HKLM "${INSTALLATIONS_KEY}\$0" "Path"
    ${If} $1 != ""
      !insertmacro StripBackslash $1
      StrCpy $INSTDIR $1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
FunctionEnd

Function .onInit
  ${If} $INSTDIR == ""
    Call FindPlayerFolder
  ${EndIf}
  ${If} $INSTDIR == ""
    ${If} ${Silent}
      ; Nowhere to put the driver: fail rather than guess a folder.
      SetErrorLevel ${EXIT_NO_FOLDER}
      Quit
    ${EndIf}
    StrCpy $INSTDIR "$PROGRAMFILES32\Calyx 32"
  ${EndIf}
FunctionEnd

Function CheckPlayerFolder
  ${IfNot} ${FileExists} "$INSTDIR\${PLAYER_EXE}"
    MessageBox MB_YESNO|MB_ICONEXCLAMATION "$INSTDIR holds no ${PLAYER_EXE}. The driver starts the player from the folder above its ${DRIVERS} folder.$\r$\n$\r$\nInstall into this folder anyway?" /SD IDYES IDYES done
    Abort
  done:
  ${EndIf}
FunctionEnd

; Registers DLL with REGSVR, then reads the registration back in VIEW (32 or
; 64): the class's InprocServer32 must name DLL and the ASIO entry the class.
!macro RegisterDriver VIEW REGSVR DLL
  StrCpy $0 "not started"
  ExecWait '"${REGSVR}" /s "${DLL}"' $0
  SetRegView ${VIEW}
  ReadRegStr $1 HKLM "${CLASS_KEY}\InprocServer32" ""
  ReadRegStr $2 HKLM "${ASIO_KEY}" "CLSID"
  SetRegView 32
  ${If} $0 != 0
  ${OrIf} $1 != "${DLL}"
  ${OrIf} $2 != "${CLASS_ID}"
    StrCpy $RegistrationFailed 1
    DetailPrint "The ${VIEW}-bit driver was NOT registered: regsvr32 returned $0; the class's server is '$1', the ASIO entry's class '$2'."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The ${VIEW}-bit driver was not registered (${REGSVR} returned $0).$\r$\nHosts of that bitness will not list ${PRODUCT}. Run as administrator, or register it by hand:$\r$\n${REGSVR} $\"${DLL}$\"" /SD IDOK
  ${Else}
    DetailPrint "Registered the ${VIEW}-bit driver: ${DLL}"
  ${EndIf}
!macroend

; Unregisters DLL with REGSVR; whatever registration of DLL is still there in
; VIEW afterwards (a DLL that could not be loaded) is removed directly.
!macro UnregisterDriver VIEW REGSVR DLL
  ${If} ${FileExists} "${DLL}"
    ExecWait '"${REGSVR}" /u /s "${DLL}"'
  ${EndIf}
  SetRegView ${VIEW}
  ReadRegStr $1 HKLM "${CLASS_KEY}\InprocServer32" ""
  ${If} $1 == "${DLL}"
    DeleteRegKey HKLM "${CLASS_KEY}"
    DeleteRegKey HKLM "${ASIO_KEY}"
  ${EndIf}
  SetRegView 32
!macroend

Section "Driver"
  StrCpy $RegistrationFailed 0
  SetOutPath "$INSTDIR\${DRIVERS}"
  File "${VN_STAGE}/Drivers/${DLL32}"
!ifdef WITH_DLL64
  ${If} ${RunningX64}
    File "${VN_STAGE}/Drivers/${DLL64}"
  ${EndIf}
!endif
  WriteUninstaller "$INSTDIR\${DRIVERS}\${UNINSTALLER}"

  ; A 32-bit installer sees SysWOW64 as System32 on 64-bit Windows: the
  ; 64-bit regsvr32 is reached only with the redirection turned off.
  ${If} ${RunningX64}
    !insertmacro RegisterDriver 32 "$WINDIR\SysWOW64\regsvr32.exe" "$INSTDIR\${DRIVERS}\${DLL32}"
!ifdef WITH_DLL64
    ${DisableX64FSRedirection}
    !insertmacro RegisterDriver 64 "$WINDIR\System32\regsvr32.exe" "$INSTDIR\${DRIVERS}\${DLL64}"
    ${EnableX64FSRedirection}
!endif
  ${Else}
    !insertmacro RegisterDriver 32 "$SYSDIR\regsvr32.exe" "$INSTDIR\${DRIVERS}\${DLL32}"
  ${EndIf}

  ; The entry in the list of installed programs (the installer's own, 32-bit view).
  SetRegView 32
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VN_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\${DRIVERS}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} $RegistrationFailed != 0
    SetErrorLevel ${EXIT_NOT_REGISTERED}
  ${EndIf}
SectionEnd

; The uninstaller lives in the Drivers folder: $INSTDIR is that folder here.
Section "Uninstall"
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    !insertmacro UnregisterDriver 64 "$WINDIR\System32\regsvr32.exe" "$INSTDIR\${DLL64}"
    ${EnableX64FSRedirection}
    !insertmacro UnregisterDriver 32 "$WINDIR\SysWOW64\regsvr32.exe" "$INSTDIR\${DLL32}"
  ${Else}
    !insertmacro UnregisterDriver 32 "$SYSDIR\regsvr32.exe" "$INSTDIR\${DLL32}"
  ${EndIf}

  Delete "$INSTDIR\${DLL32}"
  Delete "$INSTDIR\${DLL64}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: a Drivers folder that holds other files stays.
  RMDir "$INSTDIR"

  SetRegView 32
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
