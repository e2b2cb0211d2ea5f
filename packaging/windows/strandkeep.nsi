; Per-user Windows installer for Quorvex Strandkeep, built on Linux with makensis (Debian's nsis):
;   makensis -DVERSION=1.0.4 -DVERSION4=1.0.4.0 -DBIN_DIR=<folder of strandkeep.exe and assets/>
;            -DICON=<assets/icon.ico> -DOUT_FILE=<setup .exe> [-DCOMPRESSOR=zlib] strandkeep.nsi
; CMake's target "installer" passes them, the version from src/update/version.h.
;
; No administrator rights: the program goes to the user's own programs folder, which stays
; writable for the program (self-update, config.json, history.db and strandkeep.log beside it).
; Command line (besides NSIS's own /S and /D=<folder>, which must come last):
;   /AUTOSTART=1   start with Windows (the default); /AUTOSTART=0 do not
; Exit codes: 0 installed; 1 cancelled; 2 failed while installing; 3 the program is running
; (silent mode; nothing was changed); 4 an unknown /AUTOSTART value.

Target amd64-unicode
Unicode true
RequestExecutionLevel user
; LZMA for what is shipped; builds for tests pass -DCOMPRESSOR=zlib, which is many times faster.
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}
ManifestDPIAware true

!macro REQUIRE_DEFINE name
  !ifndef ${name}
    !error "Define ${name} with -D${name}=... (cmake --build <build folder> --target installer passes every one)."
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE VERSION4
!insertmacro REQUIRE_DEFINE BIN_DIR
!insertmacro REQUIRE_DEFINE ICON
!insertmacro REQUIRE_DEFINE OUT_FILE

!define PRODUCT "Quorvex Strandkeep"
!define PUBLISHER "Quorvex"
!define WEBSITE "https://www.quorvex.com"
!define EXE "strandkeep.exe"
; The names below are the program's own; they must stay equal to them:
;   the Run value        autostart::VALUE_NAME        (src/settings/autostart.h)
;   the lock             "Local\" single_instance::NAME (src/app/single_instance.h)
;   the Uninstall key    uninstall_entry::KEY         (src/update/uninstall_entry.h)
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QuorvexStrandkeep"
!define MUTEX "Local\QuorvexStrandkeep"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvexStrandkeep"
!define EXIT_CANCELLED 1
!define EXIT_RUNNING 3
!define EXIT_BAD_OPTION 4

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_COMPONENTSPAGE_TEXT_TOP "Choose whether ${PRODUCT} starts when you sign in to Windows. You can change this later in its settings."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var AutostartWord  ; "true" or "false": the setting autostart_enabled in config.json

; --- A running copy holds its single-instance lock (a named mutex): ask the user to quit it ----
!macro STOP_IF_RUNNING un
Function ${un}StopIfRunning
  retry:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r0'
    ${If} $0 != 0
      System::Call 'kernel32::CloseHandle(p r0)'
      ${If} ${Silent}
        SetErrorLevel ${EXIT_RUNNING}
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running.$\n$\nQuit it (right-click its icon in the notification area and choose Quit), then press Retry. Cancel stops here without changing anything." IDRETRY retry
      SetErrorLevel ${EXIT_CANCELLED}
      Quit
    ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_IF_RUNNING ""
!insertmacro STOP_IF_RUNNING "un."

; --- Installation ---------------------------------------------------------------------------

Section "-Program" SecProgram
  Call StopIfRunning
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/${EXE}"
  SetOutPath "$INSTDIR\assets"
  File "${BIN_DIR}/assets/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ; "Apps & features"; the program keeps DisplayVersion up to date after a self-update.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${WEBSITE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The same value, holding the same quoted command, as the program's own setting writes.
Section "Start with Windows" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
  StrCpy $AutostartWord "true"
SectionEnd

Section "-Settings"
  ${If} $AutostartWord == "false"
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  Call WriteAutostartSetting
SectionEnd

; The program brings the Run value in line with config.json at every start, so the choice made
; here goes into config.json too. A new file holds only this setting (the program fills in the
; rest with its defaults). An existing file - the user's settings - is changed only where the
; program's own writing left the setting: `"autostart_enabled"`, a colon and true or false are
; overwritten by as many bytes (the new word and blanks), in a copy that then replaces the file
; in one step. Nothing else in it can change, whatever its text or encoding. A file where the
; setting is not found that way is left as it is, and its setting wins at the next start.
Function WriteAutostartSetting
  StrCpy $R9 "$INSTDIR\config.json"
  ${IfNot} ${FileExists} "$R9"
    ClearErrors
    FileOpen $R0 "$R9" w
    ${If} ${Errors}
      DetailPrint "Could not create $R9: ${PRODUCT} will start with its default settings."
      Return
    ${EndIf}
    FileWrite $R0 '{$\n  "autostart_enabled": $AutostartWord$\n}$\n'
    FileClose $R0
    Return
  ${EndIf}
  Call PatchAutostartSetting
FunctionEnd

Function PatchAutostartSetting
  StrCpy $R8 "$R9.installer"
  System::Call 'kernel32::CopyFileW(w "$R9", w "$R8", i 0) i .r0'
  ${If} $0 = 0
    DetailPrint "Could not copy $R9; it is left as it is."
    Return
  ${EndIf}
  ClearErrors
  FileOpen $R0 "$R8" a
  ${If} ${Errors}
    Delete "$R8"
    DetailPrint "Could not open $R8; $R9 is left as it is."
    Return
  ${EndIf}
  FileSeek $R0 0 SET

  ; Find the key: $R2 counts the bytes read, $R3 the characters of $R4 matched so far.
  StrCpy $R2 0
  StrCpy $R3 0
  StrCpy $R4 '"autostart_enabled"'
  StrLen $R5 $R4
  key_loop:
    ClearErrors
    FileReadByte $R0 $R1
    IfErrors not_found
    IntOp $R2 $R2 + 1
    IntFmt $R6 "%c" $R1
    StrCpy $R7 $R4 1 $R3
    ${If} $R6 S== $R7
      IntOp $R3 $R3 + 1
      IntCmp $R3 $R5 key_found key_loop key_loop
    ${ElseIf} $R1 = 34
      StrCpy $R3 1
    ${Else}
      StrCpy $R3 0
    ${EndIf}
    Goto key_loop

  ; Then blanks, a colon, blanks and a word of small letters; $R3 is where the colon may begin.
  key_found:
  StrCpy $R3 $R2
  StrCpy $R6 0   ; colon seen
  StrCpy $R7 ""  ; the word
  value_loop:
    ClearErrors
    FileReadByte $R0 $R1
    IfErrors not_found
    ${If} $R1 = 32
    ${OrIf} $R1 = 9
    ${OrIf} $R1 = 10
    ${OrIf} $R1 = 13
      StrCmp $R7 "" 0 value_end
    ${ElseIf} $R1 = 58
      StrCmp $R6 1 not_found
      StrCmp $R7 "" 0 not_found
      StrCpy $R6 1
    ${ElseIf} $R1 >= 97
    ${AndIf} $R1 <= 122
      StrCmp $R6 1 0 not_found
      IntFmt $R5 "%c" $R1
      StrCpy $R7 "$R7$R5"
      StrLen $R5 $R7
      IntCmp $R5 5 0 0 not_found
    ${Else}
      Goto value_end
    ${EndIf}
    IntOp $R2 $R2 + 1
    Goto value_loop

  value_end:
  ${IfNot} $R7 S== "true"
  ${AndIfNot} $R7 S== "false"
    Goto not_found
  ${EndIf}
  ${If} $R7 S== $AutostartWord
    FileClose $R0
    Delete "$R8"
    Return
  ${EndIf}
  ; The same number of bytes: ": word" or ":word", then blanks.
  IntOp $R5 $R2 - $R3
  StrCpy $R6 ": $AutostartWord"
  StrLen $R1 $R6
  ${If} $R1 > $R5
    StrCpy $R6 ":$AutostartWord"
    StrLen $R1 $R6
  ${EndIf}
  IntCmp $R1 $R5 0 pad not_found
  Goto write
  pad:
    StrCpy $R6 "$R6 "
    IntOp $R1 $R1 + 1
    IntCmp $R1 $R5 write pad write
  write:
  FileSeek $R0 $R3 SET
  FileWrite $R0 $R6
  FileClose $R0
  ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
  System::Call 'kernel32::MoveFileExW(w "$R8", w "$R9", i 9) i .r0'
  ${If} $0 = 0
    Delete "$R8"
    DetailPrint "Could not replace $R9; it is left as it is."
  ${EndIf}
  Return

  not_found:
  FileClose $R0
  Delete "$R8"
  DetailPrint "The setting autostart_enabled was not found in $R9 as ${PRODUCT} writes it; the file is left as it is."
FunctionEnd

Function .onInit
  SetShellVarContext current
  StrCpy $AutostartWord "false"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "0"
      !insertmacro UnselectSection ${SecAutostart}
    ${ElseIf} $R1 == "1"
      !insertmacro SelectSection ${SecAutostart}
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "Unknown value /AUTOSTART=$R1: use /AUTOSTART=1 to start ${PRODUCT} with Windows, or /AUTOSTART=0 not to." /SD IDOK
      SetErrorLevel ${EXIT_BAD_OPTION}
      Quit
    ${EndIf}
  ${EndIf}
  Call StopIfRunning
FunctionEnd

; --- Uninstallation -------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
  Call un.StopIfRunning
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.old"
  RMDir /r "$INSTDIR\assets"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The user's own files: kept unless the user says otherwise (a silent uninstall keeps them).
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also delete your ${PRODUCT} settings, backup history and log in $INSTDIR?$\n$\nYour backups themselves are not touched. Choose No to keep these files for a later installation." /SD IDNO IDNO keep_data
    Delete "$INSTDIR\config.json"
    Delete "$INSTDIR\config.json.tmp"
    Delete "$INSTDIR\config.json.broken"
    Delete "$INSTDIR\config.json.installer"
    Delete "$INSTDIR\history.db"
    Delete "$INSTDIR\history.db.broken"
    Delete "$INSTDIR\history.db-journal"
    Delete "$INSTDIR\history.db-wal"
    Delete "$INSTDIR\history.db-shm"
    Delete "$INSTDIR\strandkeep.log"
    Delete "$INSTDIR\strandkeep.log.*"
    Delete "$INSTDIR\update_rolled_back.txt"
  keep_data:
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
