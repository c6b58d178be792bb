; The Vantor Calyx 32 installer. Built on Linux by makensis from the layout
; `cmake --install` writes (see cmake/Release.cmake):
;   makensis -DVN_STAGE=<layout> -DVN_VERSION=<a.b.c.d> -DVN_OUTFILE=<setup.exe> VantorCalyx.nsi
;
; It puts the driver DLL(s) and a README into the player's Drivers folder
; (and, as the optional "Tools" component, the host tools into Drivers\Tools),
; registers each DLL with the regsvr32 of its own bitness, reads each
; registration back, writes what it did to "Vantor Calyx 32 install.log"
; beside the DLLs, and writes an uninstaller that removes exactly what it put
; there. With -DVN_SIGN_SCRIPT=<script> makensis signs the uninstaller and the
; installer by running "bash <script> <file>" on each.
;
; Each installed copy (one per player folder) has its own entry in the list of
; installed programs, named after its folder; the copy installed last holds
; the registration. Uninstalling the copy that holds it registers the copy
; installed last of those that remain.
; Silent: setup.exe /S [/D=<player folder>]; uninstall: "Uninstall Vantor Calyx 32.exe" /S.
; Exit codes (silent runs): 0 done, 2 no player folder found and none given,
; 3 installed but a registration did not take. The uninstaller: 0 done, 3010
; done once Windows restarts (a DLL was in use and is marked for removal).

Unicode true
!ifndef VN_STAGE | VN_VERSION | VN_OUTFILE | VN_README | VN_HOMEPAGE_URL
  !error "VN_STAGE, VN_VERSION, VN_OUTFILE, VN_README and VN_HOMEPAGE_URL must be defined (-D)"
!endif

!define PRODUCT "Vantor Calyx 32"
!define COMPANY "Vantor"
; The driver's COM class; its registrations live in HKLM in each registry view.
!define CLASS_ID "{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}"
!define CLASS_KEY "SOFTWARE\Classes\CLSID\${CLASS_ID}"
!define ASIO_KEY "SOFTWARE\ASIO\${PRODUCT}"
; The entries in the list of installed programs: "VantorCalyx32" for the first
; copy, "VantorCalyx32-2", "-3"... for copies in other folders. Each names its
; Drivers folder in InstallLocation and its place in the order of installs in
; INSTALL_ORDER (a larger number: installed later).
!define UNINSTALL_ROOT "Software\Microsoft\Windows\CurrentVersion\Uninstall"
!define UNINSTALL_NAME "VantorCalyx32"
!define INSTALL_ORDER "VantorInstallOrder"
; Where the player lists its installations (32-bit registry view).
!define INSTALLATIONS_KEY "Software\Vantor\Orbis\Installations"
!define PLAYER_EXE "Calyx 32.exe"
!define DRIVERS "Drivers"
!define DLL32 "VantorCalyx32.dll"
!define DLL64 "VantorCalyx64.dll"
!define UNINSTALLER "Uninstall Vantor Calyx 32.exe"
!define INSTALL_LOG "Vantor Calyx 32 install.log"
!define README "Vantor Calyx 32 README.txt"
!define DIAGNOSTICS_DOC "Vantor Calyx 32 diagnostics log.txt"
; In the installed README's text: the player's folder, the regsvr32 of each
; bitness; a line that starts with X64_LINE is only for 64-bit Windows, one
; that starts with TOOLS_LINE only for an installation with the host tools.
!define README_FOLDER "@PLAYER_FOLDER@"
!define README_REGSVR32 "@REGSVR32_FOR_32@"
!define README_REGSVR64 "@REGSVR32_FOR_64@"
!define X64_LINE "@X64@"
!define TOOLS_LINE "@TOOLS@"
; The uninstaller's account of what it did, in the user's temporary folder
; (the Drivers folder may be gone when it ends).
!define UNINSTALL_LOG "Vantor Calyx 32 uninstall.log"
; Where the player installs itself when nobody chose another folder.
!define PLAYER_FOLDER_NAME "Calyx 32"
!define TOOLS "Tools"
!define HOST32 "asiohost.exe"
!define HOST64 "asiohost64.exe"
; The program that opens the driver's control panel, and its Start-menu entry.
!define SETTINGS_EXE "calyxsettings.exe"
!define SETTINGS_LINK "${PRODUCT} settings.lnk"
!define EXIT_NO_FOLDER 2
!define EXIT_NOT_REGISTERED 3
!define EXIT_RESTART_NEEDED 3010
; regsvr32's exit codes: the DLL did not load, has no such export, or the export failed.
!define REGSVR_LOAD_FAILED 3
!define REGSVR_NO_EXPORT 4
!define REGSVR_EXPORT_FAILED 5
; SetWindowPos: SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE.
!define SWP_MOVE_ONLY 0x15
; The Restart Manager's record of a program (RM_PROCESS_INFO): the process
; (4 + 8 bytes), its name (256 UTF-16 units), the service's name (64), then
; four 32-bit fields; and how many records one query reads.
!define RM_PROCESS_INFO_SIZE 668
!define RM_PROCESS_INFO_MAX 8
!define RM_SESSION_KEY_BYTES 66

!ifdef VN_SIGN_SCRIPT
  ; Each written file is signed in place; makensis fails when signing does.
  !uninstfinalize 'bash "${VN_SIGN_SCRIPT}" "%1"' = 0
  !finalize 'bash "${VN_SIGN_SCRIPT}" "%1"' = 0
!endif

; The 64-bit DLL is carried when the layout has it.
!if /FileExists "${VN_STAGE}/Drivers/${DLL64}"
  !define WITH_DLL64
!endif

!include LogicLib.nsh
!include x64.nsh
!include MUI2.nsh
!include nsDialogs.nsh
!include FileFunc.nsh
!include WordFunc.nsh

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
; What the registration read-back found wrong, one line per bitness, and the
; commands that register by hand what did not take, one a line.
Var RegistrationProblems
Var RegistrationCommands
Var RegistrationCommandCount
; How the proposed folder was found: "registry", "file", "given" (/D=) or "".
Var FolderFoundBy
Var FolderLookedIn
; The install log's handle while the driver section runs.
Var LogFile
; Texts the pages show, set once it is known what happened.
Var DoneHeader
Var DoneSubtext
Var FinishTitle
Var FinishText
; The finish page's controls added after a failed registration.
Var FinishCommands
Var FinishLogButton
; The uninstaller: files marked for removal at the next restart, the files
; it removes, the programs that hold them and its log's handle.
Var RemoveAtRestart
Var InUseFiles
Var InUseHolders
Var UninstallLog
; The installed copies, as ScanCopies finds them (see there).
Var CopyKey
Var FreeKey
Var LastOrder
Var OtherCopies
Var NewestOther
Var ScanIndex
Var ScanName
Var ScanPlace
Var ScanOrder
Var NewestOrder
; The uninstaller: the registry views in which its own DLL held the
; registration, and what it says on its last pages.
Var Held32
Var Held64
Var UnDoneHeader
Var UnDoneSubtext
Var UnFinishText
Var UnFinishNote

!define MUI_ICON "${__FILEDIR__}/VantorCalyx.ico"
!define MUI_UNICON "${__FILEDIR__}/VantorCalyx.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${__FILEDIR__}/sidebar.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${__FILEDIR__}/sidebar.bmp"
!define MUI_ABORTWARNING
; The details list stays until the user goes on: it says what was done.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!define MUI_WELCOMEPAGE_TITLE "Welcome to the ${PRODUCT} Setup"
!define MUI_WELCOMEPAGE_TEXT "${PRODUCT} ${VN_VERSION} is an ASIO driver: it sends the sound of your audio program (a DAW) to the Calyx 32 player.$\r$\n$\r$\nThe driver goes into the player's own folder, so install the player first. Close your audio programs before you go on.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${VN_STAGE}/LICENSE.txt"
!define MUI_COMPONENTSPAGE_TEXT_TOP "The driver is always installed; the tools for checking it are optional."
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_HEADER_TEXT "Choose the Player's Folder"
!define MUI_PAGE_HEADER_SUBTEXT "The driver goes into the Drivers folder of the Calyx 32 player."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Player install folder (the one that holds ${PLAYER_EXE})"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowPlayerFolder
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckPlayerFolder
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$DoneHeader"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$DoneSubtext"
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "$FinishTitle"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_NOREBOOTSUPPORT
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\${DRIVERS}\${README}"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the README"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowFinish
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$UnDoneHeader"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$UnDoneSubtext"
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "$UnFinishText"
!define MUI_FINISHPAGE_TEXT_REBOOT "Some files of ${PRODUCT} were in use by $InUseHolders. They go when Windows restarts; until then that program can keep using the driver.$UnFinishNote$\r$\n$\r$\nSave your work before you restart."
!define MUI_FINISHPAGE_REBOOTLATER_DEFAULT
!define MUI_FINISHPAGE_TEXT_REBOOTNOW "Restart now"
!define MUI_FINISHPAGE_TEXT_REBOOTLATER "Restart later, when my work is saved"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.ShowFinish
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; Writes the local time, "YYYY-MM-DD hh:mm:ss ", to the file handle on the
; stack: each line of the logs starts with it.
!macro WriteTimeFunction UN
Function ${UN}WriteTime
  Exch $R0
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  FileWrite $R0 "$2-$1-$0 $4:$5:$6 "
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R0
FunctionEnd
!macroend
!insertmacro WriteTimeFunction ""
!insertmacro WriteTimeFunction "un."

; A line in the details list and, while the driver section runs, in the install log.
!macro Log TEXT
  DetailPrint "${TEXT}"
  ${If} $LogFile != ""
    Push $LogFile
    Call WriteTime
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

; Looks through the entries of the installed copies (32-bit view) with the
; Drivers folder of one copy on the stack. Sets:
;   $CopyKey      the name of that copy's entry, "" when it has none;
;   $FreeKey      the name a new entry for it takes (when $CopyKey is "");
;   $LastOrder    the largest install order of any entry (0: none);
;   $OtherCopies  the Drivers folders of the other copies whose 32-bit DLL is
;                 still there, separated by "; " ("" when none);
;   $NewestOther  of those, the one installed last ("" when none).
!macro ScanCopiesFunction UN
Function ${UN}ScanCopies
  Exch $R0
  Push $R1
  StrCpy $CopyKey ""
  StrCpy $FreeKey ""
  StrCpy $LastOrder 0
  StrCpy $OtherCopies ""
  StrCpy $NewestOther ""
  StrCpy $NewestOrder -1
  SetRegView 32
  StrCpy $ScanIndex 0
  ${Do}
    EnumRegKey $ScanName HKLM "${UNINSTALL_ROOT}" $ScanIndex
    ${If} $ScanName == ""
      ${Break}
    ${EndIf}
    IntOp $ScanIndex $ScanIndex + 1
    ; Only "VantorCalyx32" and "VantorCalyx32-<n>".
    StrLen $R1 "${UNINSTALL_NAME}-"
    StrCpy $ScanPlace $ScanName $R1
    ${If} $ScanName != "${UNINSTALL_NAME}"
    ${AndIf} $ScanPlace != "${UNINSTALL_NAME}-"
      ${Continue}
    ${EndIf}
    ReadRegStr $ScanPlace HKLM "${UNINSTALL_ROOT}\$ScanName" "InstallLocation"
    ReadRegDWORD $ScanOrder HKLM "${UNINSTALL_ROOT}\$ScanName" "${INSTALL_ORDER}"
    IntOp $ScanOrder $ScanOrder + 0
    ${If} $ScanOrder > $LastOrder
      StrCpy $LastOrder $ScanOrder
    ${EndIf}
    ${If} $ScanPlace == $R0
      StrCpy $CopyKey $ScanName
    ${ElseIf} $ScanPlace != ""
    ${AndIf} ${FileExists} "$ScanPlace\${DLL32}"
      ${If} $OtherCopies == ""
        StrCpy $OtherCopies $ScanPlace
      ${Else}
        StrCpy $OtherCopies "$OtherCopies; $ScanPlace"
      ${EndIf}
      ${If} $ScanOrder > $NewestOrder
        StrCpy $NewestOther $ScanPlace
        StrCpy $NewestOrder $ScanOrder
      ${EndIf}
    ${EndIf}
  ${Loop}
  ${If} $CopyKey == ""
    StrCpy $ScanIndex 1
    ${Do}
      ${If} $ScanIndex == 1
        StrCpy $FreeKey "${UNINSTALL_NAME}"
      ${Else}
        StrCpy $FreeKey "${UNINSTALL_NAME}-$ScanIndex"
      ${EndIf}
      ReadRegStr $ScanPlace HKLM "${UNINSTALL_ROOT}\$FreeKey" "InstallLocation"
      ReadRegStr $ScanName HKLM "${UNINSTALL_ROOT}\$FreeKey" "UninstallString"
      ${If} $ScanPlace == ""
      ${AndIf} $ScanName == ""
        ${Break}
      ${EndIf}
      IntOp $ScanIndex $ScanIndex + 1
    ${Loop}
  ${EndIf}
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro ScanCopiesFunction ""
!insertmacro ScanCopiesFunction "un."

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

; Where the player installs itself: when no installation is listed, a folder
; there that holds the player is taken. Sets $INSTDIR when one is found and
; lists the folders looked in, in $FolderLookedIn.
Function FindPlayerByFile
  StrCpy $FolderLookedIn "$PROGRAMFILES32\${PLAYER_FOLDER_NAME}"
  ${If} ${FileExists} "$PROGRAMFILES32\${PLAYER_FOLDER_NAME}\${PLAYER_EXE}"
    StrCpy $INSTDIR "$PROGRAMFILES32\${PLAYER_FOLDER_NAME}"
    Return
  ${EndIf}
  ${If} ${RunningX64}
    StrCpy $FolderLookedIn "$FolderLookedIn and $PROGRAMFILES64\${PLAYER_FOLDER_NAME}"
    ${If} ${FileExists} "$PROGRAMFILES64\${PLAYER_FOLDER_NAME}\${PLAYER_EXE}"
      StrCpy $INSTDIR "$PROGRAMFILES64\${PLAYER_FOLDER_NAME}"
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $LogFile ""
  StrCpy $FolderFoundBy ""
  ${If} $INSTDIR != ""
    StrCpy $FolderFoundBy "given"
  ${Else}
    Call FindPlayerFolder
    ${If} $INSTDIR != ""
      StrCpy $FolderFoundBy "registry"
    ${Else}
      Call FindPlayerByFile
      ${If} $INSTDIR != ""
        StrCpy $FolderFoundBy "file"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $INSTDIR == ""
    ${If} ${Silent}
      ; Nowhere to put the driver: fail rather than guess a folder.
      SetErrorLevel ${EXIT_NO_FOLDER}
      Quit
    ${EndIf}
    StrCpy $INSTDIR "$PROGRAMFILES32\${PLAYER_FOLDER_NAME}"
  ${EndIf}
FunctionEnd

; The folder page's text says whether the player is in the proposed folder,
; and where Setup looked when it is not.
Function ShowPlayerFolder
  ${If} ${FileExists} "$INSTDIR\${PLAYER_EXE}"
    StrCpy $0 "The Calyx 32 player was found in $INSTDIR. The driver goes into its ${DRIVERS} subfolder and starts the player from there. Choose another folder only if you use another copy of the player."
  ${ElseIf} $FolderFoundBy == "registry"
    StrCpy $0 "The player's registry entry names $INSTDIR, but ${PLAYER_EXE} is not there. Choose the folder that holds ${PLAYER_EXE}; the driver goes into its ${DRIVERS} subfolder."
  ${ElseIf} $FolderFoundBy == "given"
    StrCpy $0 "The folder given to Setup holds no ${PLAYER_EXE}. Choose the folder that holds ${PLAYER_EXE}; the driver goes into its ${DRIVERS} subfolder."
  ${Else}
    StrCpy $0 "No Calyx 32 player was found: it is not listed in the registry, and $FolderLookedIn hold no ${PLAYER_EXE}. Install the player first, or choose the folder that holds ${PLAYER_EXE}."
  ${EndIf}
  ; Another installed copy stays installed, but audio programs use the copy
  ; installed last.
  Push "$INSTDIR\${DRIVERS}"
  Call ScanCopies
  ${If} $OtherCopies != ""
    StrCpy $0 "$0$\r$\nThe driver is also installed in $OtherCopies: installing here moves the registration to this folder. That copy stays and can be uninstalled on its own."
  ${EndIf}
  SendMessage $mui.DirectoryPage.Text ${WM_SETTEXT} 0 "STR:$0"
FunctionEnd

Function CheckPlayerFolder
  ${IfNot} ${FileExists} "$INSTDIR\${PLAYER_EXE}"
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONEXCLAMATION "$INSTDIR holds no ${PLAYER_EXE}.$\r$\n$\r$\nThe driver starts the player from the folder above its ${DRIVERS} folder, so from here it cannot start the player.$\r$\n$\r$\nInstall into this folder anyway?" /SD IDNO IDYES done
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
    !insertmacro Log "The ${VIEW}-bit driver was NOT registered: ${REGSVR} /s exited with code $0; the class's server is '$1', the ASIO entry's class '$2'."
    ; The likely cause, from regsvr32's exit code and what the registry holds.
    ${If} $0 == ${REGSVR_LOAD_FAILED}
      StrCpy $3 "Windows could not load the driver file; most likely security software blocks it"
    ${ElseIf} $0 == ${REGSVR_NO_EXPORT}
      StrCpy $3 "the driver file is damaged; download the release again"
    ${ElseIf} $0 == ${REGSVR_EXPORT_FAILED}
      StrCpy $3 "it could not write its registry entries; most likely security software or a policy protects them"
    ${ElseIf} $0 == 0
      StrCpy $3 "its registry entries were not kept; most likely security software or a policy protects them"
    ${Else}
      StrCpy $3 "regsvr32 could not run it (see the install log)"
    ${EndIf}
    StrCpy $RegistrationProblems "$RegistrationProblems$\r$\nThe ${VIEW}-bit driver is not registered: $3."
    ${If} $RegistrationCommands != ""
      StrCpy $RegistrationCommands "$RegistrationCommands$\r$\n"
    ${EndIf}
    StrCpy $RegistrationCommands '$RegistrationCommands${REGSVR} "${DLL}"'
    IntOp $RegistrationCommandCount $RegistrationCommandCount + 1
  ${Else}
    !insertmacro Log "Registered the ${VIEW}-bit driver: ${DLL}"
  ${EndIf}
!macroend

; Unregisters DLL with REGSVR; whatever registration of DLL is still there in
; VIEW afterwards (a DLL that could not be loaded) is removed directly.
!macro UnregisterDriver VIEW REGSVR DLL
  ${If} ${FileExists} "${DLL}"
    StrCpy $0 "not started"
    ExecWait '"${REGSVR}" /u /s "${DLL}"' $0
    !insertmacro UnLog "Unregistered the ${VIEW}-bit driver: ${REGSVR} /u /s exited with code $0."
  ${EndIf}
  SetRegView ${VIEW}
  ReadRegStr $1 HKLM "${CLASS_KEY}\InprocServer32" ""
  ${If} $1 == "${DLL}"
    DeleteRegKey HKLM "${CLASS_KEY}"
    DeleteRegKey HKLM "${ASIO_KEY}"
    !insertmacro UnLog "Removed the ${VIEW}-bit driver's registry entries that were left."
  ${EndIf}
  SetRegView 32
!macroend

; The installed README: the release's text for the installed layout with this
; installation's folder and the regsvr32 of each bitness filled in, the
; lines for 64-bit Windows only on 64-bit Windows and those on the host tools
; only when they were installed. Written as UTF-16, so that a folder of any
; name comes out whole.
Function WriteReadme
  InitPluginsDir
  File "/oname=$PLUGINSDIR\readme.txt" "${VN_README}"
  ${If} ${RunningX64}
    StrCpy $R3 "$WINDIR\SysWOW64\regsvr32.exe"
  ${Else}
    StrCpy $R3 "$WINDIR\System32\regsvr32.exe"
  ${EndIf}
  StrCpy $R4 "$WINDIR\System32\regsvr32.exe"
  StrLen $R5 "${X64_LINE}"
  StrLen $R7 "${TOOLS_LINE}"
  ClearErrors
  FileOpen $R0 "$PLUGINSDIR\readme.txt" r
  FileOpen $R1 "$INSTDIR\${DRIVERS}\${README}" w
  ${If} ${Errors}
    !insertmacro Log "The README could not be written: $INSTDIR\${DRIVERS}\${README}"
    Return
  ${EndIf}
  FileWriteUTF16LE /BOM $R1 ""
  ${Do}
    ClearErrors
    FileRead $R0 $R2
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    StrCpy $R6 $R2 $R7
    ${If} $R6 == "${TOOLS_LINE}"
      ${IfNot} ${FileExists} "$INSTDIR\${DRIVERS}\${TOOLS}\${HOST32}"
        ${Continue}
      ${EndIf}
      StrCpy $R2 $R2 "" $R7
    ${EndIf}
    StrCpy $R6 $R2 $R5
    ${If} $R6 == "${X64_LINE}"
      ${IfNot} ${RunningX64}
        ${Continue}
      ${EndIf}
      StrCpy $R2 $R2 "" $R5
    ${EndIf}
    ${WordReplace} $R2 "${README_FOLDER}" $INSTDIR "+" $R2
    ${WordReplace} $R2 "${README_REGSVR32}" $R3 "+" $R2
    ${WordReplace} $R2 "${README_REGSVR64}" $R4 "+" $R2
    FileWriteUTF16LE $R1 $R2
  ${Loop}
  FileClose $R1
  FileClose $R0
  Delete "$PLUGINSDIR\readme.txt"
FunctionEnd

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
  StrCpy $RegistrationCommands ""
  StrCpy $RegistrationCommandCount 0
  SetOutPath "$INSTDIR\${DRIVERS}"
  FileOpen $LogFile "$INSTDIR\${DRIVERS}\${INSTALL_LOG}" w
  !insertmacro Log "${PRODUCT} ${VN_VERSION}: installing into $INSTDIR\${DRIVERS}"
  ${If} ${FileExists} "$INSTDIR\${PLAYER_EXE}"
    StrCpy $0 "holds"
  ${Else}
    StrCpy $0 "holds no"
  ${EndIf}
  ${If} $FolderFoundBy == "registry"
    !insertmacro Log "The player's folder, from its registry entry: $INSTDIR ($0 ${PLAYER_EXE})"
  ${ElseIf} $FolderFoundBy == "file"
    !insertmacro Log "The player's folder, found by its ${PLAYER_EXE}: $INSTDIR"
  ${Else}
    !insertmacro Log "The player's folder, as chosen: $INSTDIR ($0 ${PLAYER_EXE})"
  ${EndIf}
  Push "$INSTDIR\${DRIVERS}"
  Call ScanCopies
  ${If} $OtherCopies != ""
    !insertmacro Log "The driver is also installed in $OtherCopies; that copy stays installed, and the registration moves to this folder."
  ${EndIf}
  File "${VN_STAGE}/Drivers/${DLL32}"
  File "/oname=${DIAGNOSTICS_DOC}" "${VN_STAGE}/DIAGNOSTICS-LOG.txt"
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

; The driver's settings from the Start menu, for programs without a button
; for the driver's control panel. One program serves both bitnesses: the
; settings are the user's own.
Section "-Settings"
  SetOutPath "$INSTDIR\${DRIVERS}\${TOOLS}"
  File "${VN_STAGE}/Tools/${SETTINGS_EXE}"
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\${SETTINGS_LINK}" "$INSTDIR\${DRIVERS}\${TOOLS}\${SETTINGS_EXE}"
  SetShellVarContext current
  !insertmacro Log "Installed ${SETTINGS_EXE} and the Start-menu entry $\"${PRODUCT} settings$\""
SectionEnd

; Runs last: the entry in the list of installed programs, the texts of the
; last pages, the exit code and the end of the install log.
Section "-Finish"
  ; The README, once it is known whether the host tools were installed.
  Call WriteReadme
  ; The entry in the list of installed programs (the installer's own, 32-bit
  ; view): this folder's own, so that a copy in another folder keeps its entry.
  Push "$INSTDIR\${DRIVERS}"
  Call ScanCopies
  ${If} $CopyKey == ""
    StrCpy $CopyKey $FreeKey
  ${EndIf}
  !define UNINSTALL_KEY "${UNINSTALL_ROOT}\$CopyKey"
  SetRegView 32
  StrCpy $R8 0
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${DLL32}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${DLL64}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${UNINSTALLER}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${README}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${DIAGNOSTICS_DOC}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${TOOLS}\${HOST32}"
  !insertmacro AddFileSize "$INSTDIR\${DRIVERS}\${TOOLS}\${HOST64}"
  IntOp $R8 $R8 + 1023
  IntOp $R8 $R8 / 1024
  ; The folder in the name: copies in two folders are told apart in the list.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ($INSTDIR)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Comments" "The driver for the player in $INSTDIR, installed in $INSTDIR\${DRIVERS}"
  IntOp $LastOrder $LastOrder + 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${INSTALL_ORDER}" $LastOrder
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallDate" "$2$1$0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VN_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}",0'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R8
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\${DRIVERS}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${DRIVERS}\${UNINSTALLER}" /S'
  ; The help fields open the installed README.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "${VN_HOMEPAGE_URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${VN_HOMEPAGE_URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Readme" "$INSTDIR\${DRIVERS}\${README}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  !undef UNINSTALL_KEY

  ${If} $RegistrationFailed != 0
    StrCpy $DoneHeader "Installed, but not registered"
    StrCpy $DoneSubtext "Audio programs will not list ${PRODUCT} yet."
    StrCpy $FinishTitle "${PRODUCT} is installed but not registered"
    ; Only a setup without administrator rights is told to get them.
    System::Call 'shell32::IsUserAnAdmin() i .r0'
    ${If} $0 == 0
      StrCpy $1 "Setup ran without administrator rights: run it again as administrator, or run"
    ${Else}
      StrCpy $1 "When the cause is dealt with, run Setup again, or run"
    ${EndIf}
    StrCpy $FinishText "The files are in $INSTDIR\${DRIVERS}.$RegistrationProblems$\r$\n$\r$\n$1 this in a command prompt opened as administrator:"
    !insertmacro Log "Not all of ${PRODUCT} was registered:$RegistrationProblems"
    !insertmacro Log "To register by hand, as administrator: $RegistrationCommands"
    SetErrorLevel ${EXIT_NOT_REGISTERED}
  ${Else}
    StrCpy $DoneHeader "Installed and registered"
    StrCpy $DoneSubtext "${PRODUCT} ${VN_VERSION} is ready for your audio programs."
    StrCpy $FinishTitle "${PRODUCT} is installed"
    StrCpy $FinishText "In your audio program's audio settings, choose the ASIO driver $\"${PRODUCT}$\" (restart the program if it was open). The driver starts the Calyx 32 player when it does not run.$\r$\n$\r$\nThe README says how to check the driver and how to turn on its log if something does not work."
    !insertmacro Log "${PRODUCT} ${VN_VERSION} was installed and registered."
  ${EndIf}
  FileClose $LogFile
  StrCpy $LogFile ""
SectionEnd

; After a failed registration the finish page shows the commands to run in
; a field that can be copied from, and a button that opens the install log.
Function ShowFinish
  ${If} $RegistrationFailed == 0
    Return
  ${EndIf}
  ; Below the text (which ends at 105u): the commands, wrapped to the
  ; field's width but each copied whole, three lines for one command.
  IntOp $4 $RegistrationCommandCount * 18
  IntOp $4 $4 + 10
  nsDialogs::CreateControl EDIT ${DEFAULT_STYLES}|${WS_TABSTOP}|${ES_MULTILINE}|${ES_READONLY} ${WS_EX_CLIENTEDGE} 120u 106u 195u $4u "$RegistrationCommands"
  Pop $FinishCommands
  IntOp $4 $4 + 110
  ${NSD_CreateButton} 120u $4u 100u 14u "Open the install &log"
  Pop $FinishLogButton
  ${NSD_OnClick} $FinishLogButton OpenInstallLog
  ; The README box moves below them (its place in dialog units, in pixels).
  IntOp $4 $4 + 20
  System::Call '*(i 120, i r4, i 0, i 0) p .r1'
  System::Call 'user32::MapDialogRect(p $mui.FinishPage, p r1)'
  System::Call '*$1(i .r2, i .r3)'
  System::Free $1
  System::Call 'user32::SetWindowPos(p $mui.FinishPage.ShowReadme, p 0, i r2, i r3, i 0, i 0, i ${SWP_MOVE_ONLY})'
FunctionEnd

Function OpenInstallLog
  Pop $0
  Exec '"$WINDIR\notepad.exe" "$INSTDIR\${DRIVERS}\${INSTALL_LOG}"'
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionDriver} "The driver for 32-bit and 64-bit audio programs, in the player's ${DRIVERS} folder."
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionTools} "A small program that lists the ASIO drivers and plays a test tone through ${PRODUCT}, to check the driver."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; A line in the details list and in the uninstall log.
!macro UnLog TEXT
  DetailPrint "${TEXT}"
  ${If} $UninstallLog != ""
    Push $UninstallLog
    Call un.WriteTime
    FileWrite $UninstallLog "${TEXT}$\r$\n"
  ${EndIf}
!macroend

; Sets VAR to 1 when the class's server in VIEW is DLL (this copy holds the
; registration there), else to 0.
!macro HoldsRegistration VIEW DLL VAR
  SetRegView ${VIEW}
  ReadRegStr $1 HKLM "${CLASS_KEY}\InprocServer32" ""
  SetRegView 32
  ${If} $1 == "${DLL}"
    StrCpy ${VAR} 1
  ${Else}
    StrCpy ${VAR} 0
  ${EndIf}
!macroend

; Registers another copy's DLL with REGSVR and reads it back in VIEW, as the
; installer reads its own registration back; what happened goes into the
; log and the last page's note.
!macro RegisterAgain VIEW REGSVR DLL
  StrCpy $0 "not started"
  ExecWait '"${REGSVR}" /s "${DLL}"' $0
  SetRegView ${VIEW}
  ReadRegStr $1 HKLM "${CLASS_KEY}\InprocServer32" ""
  ReadRegStr $2 HKLM "${ASIO_KEY}" "CLSID"
  SetRegView 32
  ${If} $0 != 0
  ${OrIf} $1 != "${DLL}"
  ${OrIf} $2 != "${CLASS_ID}"
    !insertmacro UnLog "The ${VIEW}-bit driver of the copy in $NewestOther was NOT registered again: ${REGSVR} /s exited with code $0; the class's server is '$1', the ASIO entry's class '$2'. To register it, as administrator: ${REGSVR} $\"${DLL}$\""
    StrCpy $UnFinishNote "$UnFinishNote$\r$\n$\r$\nThe ${VIEW}-bit driver of the copy in $NewestOther could not be registered again; run as administrator: ${REGSVR} $\"${DLL}$\""
  ${Else}
    !insertmacro UnLog "Registered again the ${VIEW}-bit driver of the copy in $NewestOther: ${DLL}"
    StrCpy $UnFinishNote "$UnFinishNote$\r$\n$\r$\nThe copy in $NewestOther is registered again for ${VIEW}-bit audio programs."
  ${EndIf}
!macroend

; $0 = 1 when the file named on the stack is held open (a host has the DLL
; loaded), else 0. Opening it for writing fails then, as deleting does.
Function un.FileInUse
  Exch $R0
  StrCpy $0 0
  ${If} ${FileExists} $R0
    ; GENERIC_WRITE, every share mode, OPEN_EXISTING.
    System::Call 'kernel32::CreateFileW(w R0, i 0x40000000, i 7, p 0, i 3, i 0, p 0) p .r1'
    ${If} $1 == -1
      StrCpy $0 1
    ${Else}
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
  ${EndIf}
  Pop $R0
FunctionEnd

; Sets $InUseFiles to how many of the driver's files are held open, and
; $InUseHolders to the programs that hold them, as the Restart Manager names
; them, or "an audio program" where Windows cannot tell.
Function un.FindFilesInUse
  StrCpy $InUseFiles 0
  StrCpy $InUseHolders ""
  System::Call 'rstrtmgr::RmStartSession(*i .r6, i 0, w .r7) i .r0'
  ${If} $0 != 0
    StrCpy $6 ""
  ${EndIf}
  StrCpy $8 0
  ${Do}
    ${Select} $8
      ${Case} 0
        StrCpy $9 "$INSTDIR\${DLL32}"
      ${Case} 1
        StrCpy $9 "$INSTDIR\${DLL64}"
      ${Case} 2
        StrCpy $9 "$INSTDIR\${TOOLS}\${HOST32}"
      ${Case} 3
        StrCpy $9 "$INSTDIR\${TOOLS}\${HOST64}"
      ${CaseElse}
        ${Break}
    ${EndSelect}
    Push $9
    Call un.FileInUse
    ${If} $0 == 1
      IntOp $InUseFiles $InUseFiles + 1
      ${If} $6 != ""
        ; The resource list is an array of one pointer to the name.
        System::Call '*(w r9) p .r1'
        System::Call '*(p r1) p .r2'
        System::Call 'rstrtmgr::RmRegisterResources(i r6, i 1, p r2, i 0, p 0, i 0, p 0) i .r0'
        System::Free $2
        System::Free $1
      ${EndIf}
    ${EndIf}
    IntOp $8 $8 + 1
  ${Loop}
  ${If} $InUseFiles != 0
  ${AndIf} $6 != ""
    IntOp $1 ${RM_PROCESS_INFO_SIZE} * ${RM_PROCESS_INFO_MAX}
    System::Alloc $1
    Pop $2
    System::Call 'rstrtmgr::RmGetList(i r6, *i 0 .r3, *i ${RM_PROCESS_INFO_MAX} .r4, p r2, *i 0) i .r0'
    ; More programs than the records hold (ERROR_MORE_DATA) fills none.
    ${If} $0 == 0
      ${If} $4 > ${RM_PROCESS_INFO_MAX}
        StrCpy $4 ${RM_PROCESS_INFO_MAX}
      ${EndIf}
      StrCpy $5 0
      ${DoWhile} $5 < $4
        IntOp $1 $5 * ${RM_PROCESS_INFO_SIZE}
        IntOp $1 $2 + $1
        System::Call '*$1(i, i, i, &w256 .r9)'
        ${If} $9 != ""
          ${If} $InUseHolders == ""
            StrCpy $InUseHolders "$\"$9$\""
          ${Else}
            StrCpy $InUseHolders "$InUseHolders, $\"$9$\""
          ${EndIf}
        ${EndIf}
        IntOp $5 $5 + 1
      ${Loop}
    ${EndIf}
    System::Free $2
  ${EndIf}
  ${If} $6 != ""
    System::Call 'rstrtmgr::RmEndSession(i r6)'
  ${EndIf}
  ${If} $InUseHolders == ""
    StrCpy $InUseHolders "an audio program"
  ${EndIf}
FunctionEnd

; Removes the file on the stack; one still held open (the user chose to go on
; without closing the program) is marked for removal at the next restart and
; sets $RemoveAtRestart.
Function un.RemoveFile
  Exch $R0
  ${If} ${FileExists} $R0
    ClearErrors
    ; One line per file in the details list: the log's, not Delete's own.
    SetDetailsPrint none
    Delete $R0
    ${If} ${Errors}
      Delete /REBOOTOK $R0
      SetDetailsPrint both
      StrCpy $RemoveAtRestart 1
      !insertmacro UnLog "In use: $R0 is marked for removal when Windows restarts."
    ${Else}
      SetDetailsPrint both
      !insertmacro UnLog "Removed $R0"
    ${EndIf}
  ${EndIf}
  Pop $R0
FunctionEnd

!macro RemoveFile FILE
  Push "${FILE}"
  Call un.RemoveFile
!macroend

; The uninstaller lives in the Drivers folder: $INSTDIR is that folder here.
Section "Uninstall"
  StrCpy $RemoveAtRestart 0
  ClearErrors
  FileOpen $UninstallLog "$TEMP\${UNINSTALL_LOG}" w
  ${If} ${Errors}
    StrCpy $UninstallLog ""
  ${EndIf}
  !insertmacro UnLog "${PRODUCT} ${VN_VERSION}: uninstalling from $INSTDIR"
  ; Nothing is changed before the user has answered: while a program holds
  ; the files the user can close it and retry, or go on, and the held files
  ; go at the next restart. A silent uninstall goes on.
  ${Do}
    Call un.FindFilesInUse
    ${If} $InUseFiles == 0
      ${Break}
    ${EndIf}
    ${If} $InUseFiles == 1
      StrCpy $0 "1 file"
    ${Else}
      StrCpy $0 "$InUseFiles files"
    ${EndIf}
    !insertmacro UnLog "In use: $0 of ${PRODUCT}, held by $InUseHolders."
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is in use by $InUseHolders.$\r$\n$\r$\nSave your work there and close it, then choose Retry.$\r$\n$\r$\nCancel removes the driver now and its files in use when Windows restarts; until then that program can keep using it." /SD IDCANCEL IDRETRY retry
    !insertmacro UnLog "Answer: go on; the files in use are removed when Windows restarts."
    ${Break}
    retry:
    !insertmacro UnLog "Answer: retry."
  ${Loop}

  ; Whether this copy holds the registration, before it is unregistered.
  !insertmacro HoldsRegistration 32 "$INSTDIR\${DLL32}" $Held32
  StrCpy $Held64 0
  ${If} ${RunningX64}
    !insertmacro HoldsRegistration 64 "$INSTDIR\${DLL64}" $Held64
    ${DisableX64FSRedirection}
    !insertmacro UnregisterDriver 64 "$WINDIR\System32\regsvr32.exe" "$INSTDIR\${DLL64}"
    ${EnableX64FSRedirection}
    !insertmacro UnregisterDriver 32 "$WINDIR\SysWOW64\regsvr32.exe" "$INSTDIR\${DLL32}"
  ${Else}
    !insertmacro UnregisterDriver 32 "$SYSDIR\regsvr32.exe" "$INSTDIR\${DLL32}"
  ${EndIf}

  ; The copy installed last of those that remain takes the registration
  ; over, in both bitnesses, when this copy held it.
  StrCpy $UnFinishNote ""
  Push $INSTDIR
  Call un.ScanCopies
  ${If} $NewestOther != ""
    ${If} $Held32 == 1
    ${OrIf} $Held64 == 1
      !insertmacro UnLog "This copy held the registration; the copy in $NewestOther, installed last of those that remain, is registered again."
      ${If} ${RunningX64}
        !insertmacro RegisterAgain 32 "$WINDIR\SysWOW64\regsvr32.exe" "$NewestOther\${DLL32}"
        ${If} ${FileExists} "$NewestOther\${DLL64}"
          ${DisableX64FSRedirection}
          !insertmacro RegisterAgain 64 "$WINDIR\System32\regsvr32.exe" "$NewestOther\${DLL64}"
          ${EnableX64FSRedirection}
        ${EndIf}
      ${Else}
        !insertmacro RegisterAgain 32 "$SYSDIR\regsvr32.exe" "$NewestOther\${DLL32}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $Held32 != 1
  ${AndIf} $Held64 != 1
    ; Another copy holds the registration: it stays as it is.
    SetRegView 32
    ReadRegStr $1 HKLM "${CLASS_KEY}\InprocServer32" ""
    ${If} $1 != ""
      !insertmacro UnLog "The registration stays with $1."
      StrCpy $UnFinishNote "$\r$\n$\r$\nThe driver stays registered with $1."
    ${EndIf}
  ${EndIf}

  !insertmacro RemoveFile "$INSTDIR\${DLL32}"
  !insertmacro RemoveFile "$INSTDIR\${DLL64}"
  !insertmacro RemoveFile "$INSTDIR\${TOOLS}\${HOST32}"
  !insertmacro RemoveFile "$INSTDIR\${TOOLS}\${HOST64}"
  !insertmacro RemoveFile "$INSTDIR\${README}"
  !insertmacro RemoveFile "$INSTDIR\${DIAGNOSTICS_DOC}"
  !insertmacro RemoveFile "$INSTDIR\${INSTALL_LOG}"
  !insertmacro RemoveFile "$INSTDIR\${TOOLS}\${SETTINGS_EXE}"
  ; The Start-menu entry is one for all copies: it goes with this copy and
  ; comes back for the copy installed last of those that remain.
  SetShellVarContext all
  Delete "$SMPROGRAMS\${SETTINGS_LINK}"
  ${If} $NewestOther != ""
  ${AndIf} ${FileExists} "$NewestOther\${TOOLS}\${SETTINGS_EXE}"
    CreateShortCut "$SMPROGRAMS\${SETTINGS_LINK}" "$NewestOther\${TOOLS}\${SETTINGS_EXE}"
    !insertmacro UnLog "The Start-menu entry $\"${PRODUCT} settings$\" now opens $NewestOther\${TOOLS}\${SETTINGS_EXE}"
  ${EndIf}
  SetShellVarContext current
  ${If} $RemoveAtRestart != 0
    ; The uninstaller goes together with the files it could not remove.
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${UNINSTALLER}", p 0, i 4) i .r0'
    RMDir /REBOOTOK "$INSTDIR\${TOOLS}"
    RMDir /REBOOTOK "$INSTDIR"
    SetRebootFlag true
    !insertmacro UnLog "${PRODUCT} is unregistered; the files in use are removed when Windows restarts."
    StrCpy $UnDoneHeader "Uninstalled; some files wait for a restart"
    StrCpy $UnDoneSubtext "Files in use are removed when Windows restarts."
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${Else}
    SetDetailsPrint none
    Delete "$INSTDIR\${UNINSTALLER}"
    ; Only when empty: a Drivers folder that holds other files stays.
    RMDir "$INSTDIR\${TOOLS}"
    RMDir "$INSTDIR"
    SetDetailsPrint both
    !insertmacro UnLog "${PRODUCT} is uninstalled."
    StrCpy $UnDoneHeader "Uninstalled"
    StrCpy $UnDoneSubtext "${PRODUCT} was removed from $INSTDIR."
  ${EndIf}
  StrCpy $UnFinishText "${PRODUCT} was uninstalled from $INSTDIR.$UnFinishNote$\r$\n$\r$\nClick Finish to close the uninstaller."

  ; This copy's entry in the list of installed programs; the entries of
  ; copies in other folders stay. (An entry without a folder is one only an
  ; older installer wrote, for the copy installed last.)
  SetRegView 32
  ${If} $CopyKey != ""
    DeleteRegKey HKLM "${UNINSTALL_ROOT}\$CopyKey"
  ${Else}
    ReadRegStr $0 HKLM "${UNINSTALL_ROOT}\${UNINSTALL_NAME}" "InstallLocation"
    ReadRegStr $1 HKLM "${UNINSTALL_ROOT}\${UNINSTALL_NAME}" "UninstallString"
    ${If} $0 == ""
    ${AndIf} $1 != ""
      DeleteRegKey HKLM "${UNINSTALL_ROOT}\${UNINSTALL_NAME}"
    ${EndIf}
  ${EndIf}
  ${If} $UninstallLog != ""
    FileClose $UninstallLog
    StrCpy $UninstallLog ""
  ${EndIf}
SectionEnd

; The restart page: the focus on "later", so that Enter never restarts.
Function un.ShowFinish
  ${If} ${RebootFlag}
    ${NSD_SetFocus} $mui.FinishPage.RebootLater
  ${EndIf}
FunctionEnd
