; The Vantor Calyx 32 installer. Built on Linux by makensis from the layout
; `cmake --install` writes (see cmake/Release.cmake):
;   makensis -DVN_STAGE=<layout> -DVN_VERSION=<a.b.c.d> -DVN_OUTFILE=<setup.exe> VantorCalyx.nsi
;
; It puts the driver DLL(s) into the player's Drivers folder (and, as the
; optional "Tools" component, the host tools into Drivers\Tools), registers
; each DLL with the regsvr32 of its own bitness, reads each registration back,
; writes what it did to "Vantor Calyx 32 install.log" beside the DLLs, and
; writes an uninstaller that removes exactly what it put there.
; Silent: setup.exe /S [/D=<player folder>]; uninstall: "Uninstall Vantor Calyx 32.exe" /S.
; Exit codes (silent runs): 0 done, 2 no player folder found and none given,
; 3 installed but a registration did not take. The uninstaller: 0 done, 3010
; done once Windows restarts (a DLL was in use and is marked for removal).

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
!define INSTALL_LOG "Vantor Calyx 32 install.log"
!define TOOLS "Tools"
!define HOST32 "asiohost.exe"
!define HOST64 "asiohost64.exe"
!define EXIT_NO_FOLDER 2
!define EXIT_NOT_REGISTERED 3
!define EXIT_RESTART_NEEDED 3010

; The 64-bit DLL is carried when the layout has it.
!if /FileExists "${VN_STAGE}/Drivers/${DLL64}"
  !define WITH_DLL64
!endif

!include LogicLib.nsh
!include x64.nsh
!include MUI2.nsh

Name "${PRODUCT}"
BrandingText "${PRODUCT} ${VN_VERSION}"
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
; What the registration read-back found wrong, one line per bitness.
Var RegistrationProblems
; The install log's handle while the driver section runs.
Var LogFile
; Texts the pages show, set once it is known what happened.
Var FolderPageText
Var DoneHeader
Var DoneSubtext
Var FinishTitle
Var FinishText
; The uninstaller: files marked for removal at the next restart.
Var RemoveAtRestart

!define MUI_ICON "${__FILEDIR__}/VantorCalyx.ico"
!define MUI_UNICON "${__FILEDIR__}/VantorCalyx.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${VN_STAGE}/LICENSE.txt"
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "Choose the install folder of the Calyx 32 player, the folder that holds ${PLAYER_EXE}."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Player install folder"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowPlayerFolder
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckPlayerFolder
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$DoneHeader"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$DoneSubtext"
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "$FinishTitle"
!define MUI_FINISHPAGE_TITLE_3LINES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_NOREBOOTSUPPORT
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE_3LINES
!define MUI_FINISHPAGE_TEXT_REBOOT "Some files of ${PRODUCT} were in use by an audio program. They are marked for removal and go when Windows restarts; until then that program keeps using the driver.$\r$\n$\r$\nRestart now?"
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; A line in the details list and, while the driver section runs, in the install log.
!macro Log TEXT
  DetailPrint "${TEXT}"
  ${If} $LogFile != ""
    FileWrite $LogFile "${TEXT}$\r$\n"
  ${EndIf}
!macroend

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
  StrCpy $LogFile ""
  ${If} $INSTDIR == ""
    Call FindPlayerFolder
    ${If} $INSTDIR != ""
      StrCpy $FolderPageText "The Calyx 32 player was found in $INSTDIR. The driver goes into its ${DRIVERS} subfolder: it starts the player from the folder above its own. Choose another folder only if the player lives elsewhere."
    ${EndIf}
  ${Else}
    StrCpy $FolderPageText "The folder given to Setup is shown below. Choose the install folder of the Calyx 32 player, the folder that holds ${PLAYER_EXE}; the driver goes into its ${DRIVERS} subfolder."
  ${EndIf}
  ${If} $INSTDIR == ""
    ${If} ${Silent}
      ; Nowhere to put the driver: fail rather than guess a folder.
      SetErrorLevel ${EXIT_NO_FOLDER}
      Quit
    ${EndIf}
    StrCpy $INSTDIR "$PROGRAMFILES32\Calyx 32"
    StrCpy $FolderPageText "No installation of the Calyx 32 player was found. Install the player first, or choose the folder that holds ${PLAYER_EXE}; the driver goes into its ${DRIVERS} subfolder and starts the player from there."
  ${EndIf}
FunctionEnd

; The folder page's text says whether the player was found, and where.
Function ShowPlayerFolder
  SendMessage $mui.DirectoryPage.Text ${WM_SETTEXT} 0 "STR:$FolderPageText"
FunctionEnd

Function CheckPlayerFolder
  ${IfNot} ${FileExists} "$INSTDIR\${PLAYER_EXE}"
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONEXCLAMATION "$INSTDIR holds no ${PLAYER_EXE}. The driver starts the player from the folder above its ${DRIVERS} folder, so it cannot start the player from here.$\r$\n$\r$\nInstall into this folder anyway?" /SD IDNO IDYES done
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
    !insertmacro Log "The ${VIEW}-bit driver was NOT registered: regsvr32 returned $0; the class's server is '$1', the ASIO entry's class '$2'."
    StrCpy $RegistrationProblems "$RegistrationProblems$\r$\n- The ${VIEW}-bit driver (${REGSVR} returned $0): ${VIEW}-bit hosts will not list ${PRODUCT}. To register it by hand, in a command prompt run as administrator: ${REGSVR} $\"${DLL}$\""
  ${Else}
    !insertmacro Log "Registered the ${VIEW}-bit driver: ${DLL}"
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

; Adds the size of FILE, in bytes, to $R8.
!macro AddFileSize FILE
  ClearErrors
  FileOpen $R7 "${FILE}" r
  ${IfNot} ${Errors}
    FileSeek $R7 0 END $R6
    FileClose $R7
    IntOp $R8 $R8 + $R6
  ${EndIf}
!macroend

Section "Driver" SectionDriver
  SectionIn RO
  StrCpy $RegistrationFailed 0
  StrCpy $RegistrationProblems ""
  SetOutPath "$INSTDIR\${DRIVERS}"
  FileOpen $LogFile "$INSTDIR\${DRIVERS}\${INSTALL_LOG}" w
  !insertmacro Log "${PRODUCT} ${VN_VERSION}: installing into $INSTDIR\${DRIVERS}"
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
SectionEnd

Section "Tools" SectionTools
  SetOutPath "$INSTDIR\${DRIVERS}\${TOOLS}"
  File "${VN_STAGE}/Tools/${HOST32}"
!if /FileExists "${VN_STAGE}/Tools/${HOST64}"
  ${If} ${RunningX64}
    File "${VN_STAGE}/Tools/${HOST64}"
  ${EndIf}
!endif
  !insertmacro Log "Installed the host tools into $INSTDIR\${DRIVERS}\${TOOLS}"
SectionEnd

; Runs last: the entry in the list of installed programs, the texts of the
; last pages, the exit code and the end of the install log.
Section "-Finish"
  ; The entry in the list of installed programs (the installer's own, 32-bit view).
  SetRegView 32
  StrCpy $R8 0
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${DLL32}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${DLL64}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${UNINSTALLER}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${TOOLS}\${HOST32}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${TOOLS}\${HOST64}"
  IntOp $R8 $R8 + 1023
  IntOp $R8 $R8 / 1024
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VN_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}",0'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R8
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\${DRIVERS}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} $RegistrationFailed != 0
    StrCpy $DoneHeader "Installed, but not registered"
    StrCpy $DoneSubtext "A registration did not take: hosts will not list ${PRODUCT}."
    StrCpy $FinishTitle "${PRODUCT} is installed but NOT registered"
    StrCpy $FinishText "The files are in $INSTDIR\${DRIVERS}, but Windows did not record the driver for:$RegistrationProblems$\r$\n$\r$\nRun Setup again as administrator, or register by hand as shown. What Setup did is in ${INSTALL_LOG} in that folder."
    !insertmacro Log "Not all of ${PRODUCT} was registered:$RegistrationProblems"
    SetErrorLevel ${EXIT_NOT_REGISTERED}
  ${Else}
    StrCpy $DoneHeader "Installed and registered"
    StrCpy $DoneSubtext "${PRODUCT} ${VN_VERSION} is ready for your audio programs."
    StrCpy $FinishTitle "${PRODUCT} is installed"
    StrCpy $FinishText "Next steps:$\r$\n- In your audio program's audio settings, choose the ASIO driver $\"${PRODUCT}$\" (restart the program if it was open).$\r$\n- The Calyx 32 player must be installed in $INSTDIR; the driver starts it when it does not run.$\r$\n- If it does not work: create an empty file $\"${PRODUCT}.log$\" in your user folder (%USERPROFILE%) and start the audio program again; the driver then writes what it does into it."
    !insertmacro Log "${PRODUCT} ${VN_VERSION} was installed and registered."
  ${EndIf}
  FileClose $LogFile
  StrCpy $LogFile ""
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionDriver} "The driver DLL(s), into the player's ${DRIVERS} folder, registered for the hosts of each bitness."
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionTools} "The host tools (asiohost.exe, and asiohost64.exe on 64-bit Windows), into ${DRIVERS}\${TOOLS}: they list the drivers and stream a test signal, for checking a system."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Removes the file on the stack. While it is in use (a host has the DLL
; loaded) the user is asked to close the audio programs and retry; when the
; user does not (and in a silent run) the file is marked for removal at the
; next restart and $RemoveAtRestart is set.
Function un.RemoveFile
  Exch $R0
  IfFileExists $R0 0 done
  again:
    ClearErrors
    Delete $R0
    IfErrors 0 done
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R0 is in use, most likely by an audio program that has ${PRODUCT} open.$\r$\n$\r$\nClose every audio program, then choose Retry. Cancel marks the file for removal when Windows restarts." /SD IDCANCEL IDRETRY again
    Delete /REBOOTOK $R0
    StrCpy $RemoveAtRestart 1
    DetailPrint "In use: $R0 is marked for removal when Windows restarts."
  done:
  Pop $R0
FunctionEnd

!macro RemoveFile FILE
  Push "${FILE}"
  Call un.RemoveFile
!macroend

; The uninstaller lives in the Drivers folder: $INSTDIR is that folder here.
Section "Uninstall"
  StrCpy $RemoveAtRestart 0
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    !insertmacro UnregisterDriver 64 "$WINDIR\System32\regsvr32.exe" "$INSTDIR\${DLL64}"
    ${EnableX64FSRedirection}
    !insertmacro UnregisterDriver 32 "$WINDIR\SysWOW64\regsvr32.exe" "$INSTDIR\${DLL32}"
  ${Else}
    !insertmacro UnregisterDriver 32 "$SYSDIR\regsvr32.exe" "$INSTDIR\${DLL32}"
  ${EndIf}

  !insertmacro RemoveFile "$INSTDIR\${DLL32}"
  !insertmacro RemoveFile "$INSTDIR\${DLL64}"
  !insertmacro RemoveFile "$INSTDIR\${TOOLS}\${HOST32}"
  !insertmacro RemoveFile "$INSTDIR\${TOOLS}\${HOST64}"
  Delete "$INSTDIR\${INSTALL_LOG}"
  ${If} $RemoveAtRestart != 0
    ; The uninstaller goes together with the files it could not remove.
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${UNINSTALLER}", p 0, i 4) i .r0'
    RMDir /REBOOTOK "$INSTDIR\${TOOLS}"
    RMDir /REBOOTOK "$INSTDIR"
    SetRebootFlag true
    DetailPrint "${PRODUCT} is unregistered; the files in use are removed when Windows restarts."
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${Else}
    Delete "$INSTDIR\${UNINSTALLER}"
    ; Only when empty: a Drivers folder that holds other files stays.
    RMDir "$INSTDIR\${TOOLS}"
    RMDir "$INSTDIR"
  ${EndIf}

  ; The entry in the list of installed programs names the installation made
  ; last; another installation's entry stays.
  SetRegView 32
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
  ${OrIf} $0 == ""
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd
