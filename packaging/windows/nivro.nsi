; NIVRO's per-user installer, built by makensis on the build machine (packaging/windows).
; Given by the build: VERSION, VERSION4 (four numbers), STAGE (the program folder as it
; ships), ICON, OUTFILE, APP_ID, MIN_RUNTIME (the oldest WebView2 runtime the page needs).
Unicode true
Target amd64-unicode
ManifestDPIAware true
; The program writes its tunnel configuration beside itself: a folder of the user's own,
; never Program Files, and no elevation.
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "NIVRO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NIVRO"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; The tray's window and its quit item (src/shell/win32/tray_icon_win32.h).
!define TRAY_CLASS "NIVRO.Tray"
!define TRAY_QUIT 2

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\NIVRO"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

!include MUI2.nsh
!include LogicLib.nsh
!include WordFunc.nsh
!include FileFunc.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\NIVRO.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "nivro"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "nivro"

; Ends a running NIVRO as its tray's quit does (the engine is stopped first) and waits for
; the process to be gone, so that no engine is orphaned and no file stays locked. One that
; does not end within 15 s is ended by force.
!macro END_RUNNING_NIVRO
  StrCpy $R9 0
  ${Do}
    FindWindow $R0 "${TRAY_CLASS}"
    ${If} $R0 = 0
    ${OrIf} $R9 >= 5
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    System::Call 'user32::GetWindowThreadProcessId(p R0, *i 0 R1)'
    ; SYNCHRONIZE | PROCESS_TERMINATE
    System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i R1) p .R2'
    DetailPrint "Закрываю работающий NIVRO"
    SendMessage $R0 ${WM_COMMAND} ${TRAY_QUIT} 0 /TIMEOUT=5000
    ${If} $R2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p R2, i 15000) i .R3'
      ${If} $R3 <> 0
        System::Call 'kernel32::TerminateProcess(p R2, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p R2, i 5000)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p R2)'
    ${Else}
      Sleep 1000
    ${EndIf}
  ${Loop}
!macroend

; Windows puts a program's windows and its shortcuts under one taskbar button when they
; carry one AppUserModelID: the shortcut gets the one NIVRO.exe sets for itself at start
; (PKEY_AppUserModel_ID through the link's property store, as NSIS's Win\COM.nsh shows).
!macro SET_SHORTCUT_APP_ID LNK
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
  ${If} $0 P<> 0
    ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
    ${If} $1 P<> 0
      ${IPersistFile::Load} $1 '("${LNK}",${STGM_READWRITE}).r2'
      ${If} $2 = 0
        ${IUnknown::QueryInterface} $0 '("${IID_IPropertyStore}",.r5)'
        ${If} $5 P<> 0
          System::Call 'shlwapi::SHStrDupW(w "${APP_ID}", *p .r4)'
          System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r2'
          System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,p r4)p.r3'
          ${IPropertyStore::SetValue} $5 '($2,$3)'
          ${IPropertyStore::Commit} $5 ""
          System::Call 'ole32::PropVariantClear(p r3)'
          System::Free $2
          System::Free $3
          ${IUnknown::Release} $5 ""
          ${IPersistFile::Save} $1 '("${LNK}",1)'
        ${EndIf}
      ${EndIf}
      ${IUnknown::Release} $1 ""
    ${EndIf}
    ${IUnknown::Release} $0 ""
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
!macroend

Section "NIVRO" SecProgram
  SectionIn RO
  !insertmacro END_RUNNING_NIVRO
  SetOutPath "$INSTDIR"
  ; An upgrade keeps nothing of the old program's files; the engine and the user's
  ; tunnel configuration are not ours to replace.
  RMDir /r "$INSTDIR\licenses"
  File "${STAGE}\NIVRO.exe"
  File "${STAGE}\WebView2Loader.dll"
  File "${STAGE}\sing-box.exe.txt"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\NIVRO.lnk" "$INSTDIR\NIVRO.exe" "" "$INSTDIR\NIVRO.exe" 0
  !insertmacro SET_SHORTCUT_APP_ID "$SMPROGRAMS\NIVRO.lnk"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\NIVRO.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "nivro"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckRuntime
SectionEnd

Section "Ярлык на рабочем столе" SecDesktop
  CreateShortcut "$DESKTOP\NIVRO.lnk" "$INSTDIR\NIVRO.exe" "" "$INSTDIR\NIVRO.exe" 0
  !insertmacro SET_SHORTCUT_APP_ID "$DESKTOP\NIVRO.lnk"
SectionEnd

; The Evergreen runtime's version, machine-wide or for this user; missing, empty or
; 0.0.0.0 means none. Without one new enough NIVRO installs all the same and says so; a
; silent install records it under the uninstall key ("WebView2Runtime").
Function CheckRuntime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
  StrCpy $3 1
  ${If} $0 == ""
    StrCpy $1 "missing"
  ${Else}
    ${VersionCompare} $0 "${MIN_RUNTIME}" $2
    ${If} $2 = 2
      StrCpy $1 "too old: $0"
    ${Else}
      StrCpy $1 "$0"
      StrCpy $3 0
    ${EndIf}
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "WebView2Runtime" "$1"
  ${If} $3 = 1
    DetailPrint "Microsoft Edge WebView2 Runtime не найден или устарел"
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONINFORMATION "Для окна NIVRO нужен Microsoft Edge WebView2 Runtime версии ${MIN_RUNTIME} или новее, а на этом компьютере его нет.$\r$\n$\r$\nNIVRO установлен. Установите WebView2 Runtime (вариант Evergreen) со страницы:$\r$\n${RUNTIME_DOWNLOAD}"
    ${EndIf}
  ${EndIf}
FunctionEnd

LangString DESC_Program ${LANG_RUSSIAN} "Программа NIVRO и ярлык в меню «Пуск»."
LangString DESC_Desktop ${LANG_RUSSIAN} "Ярлык NIVRO на рабочем столе."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_Program)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} $(DESC_Desktop)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Nothing of NIVRO stays for this user. Only NIVRO's own files are removed from the
; program folder, and the folder only when that leaves it empty: a folder chosen by
; hand may hold other things.
Section "Uninstall"
  !insertmacro END_RUNNING_NIVRO
  ; A folder that is a process's current folder cannot be removed: not ours.
  SetOutPath "$TEMP"
  Delete "$INSTDIR\NIVRO.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\sing-box.exe.txt"
  Delete "$INSTDIR\sing-box.exe"
  Delete "$INSTDIR\nivro-tunnel.json"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\NIVRO.lnk"
  Delete "$DESKTOP\NIVRO.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "NIVRO"
  RMDir /r "$APPDATA\${APP_ID}"
  RMDir /r "$LOCALAPPDATA\${APP_ID}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
