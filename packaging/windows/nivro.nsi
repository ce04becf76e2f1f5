; NIVRO's installer for the whole machine, built by makensis on the build machine
; (packaging/windows). Given by the build: VERSION, VERSION4 (four numbers), STAGE (the
; program folder as it ships), ICON, OUTFILE, APP_ID, MIN_RUNTIME (the oldest WebView2
; runtime the page needs), where the build makes it SERVICE (the tunnel service's
; program, which the portable zip does not have) and, where the build was given the engine,
; ENGINE (its file name in STAGE; its licence and notice are in STAGE\licenses).
Unicode true
Target amd64-unicode
ManifestDPIAware true
; The tunnel service runs the engine of NIVRO's folder as LocalSystem: the folder must be
; one only administrators may write, so the administrator's consent is asked once, here.
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A program file that cannot be replaced (still running) fails the install, silent too,
; rather than leaving an old program beside new ones.
AllowSkipFiles off

!define PRODUCT "NIVRO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NIVRO"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SERVICE_NAME "NIVROTunnel"
!define SERVICE_PROGRAM "nivro-tunnel-service.exe"
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; The tray's window and its quit item (src/shell/win32/tray_icon_win32.h).
!define TRAY_CLASS "NIVRO.Tray"
!define TRAY_QUIT 2

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; No folder page: a folder of the user's choice could be one users may write, and the
; service would run as SYSTEM whatever was put there (.onInit overrides /D too).
InstallDir "$PROGRAMFILES64\NIVRO"

!include MUI2.nsh
!include LogicLib.nsh
!include WordFunc.nsh
!include FileFunc.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\NIVRO.exe"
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

; Stops the tunnel service, if there is one, and waits (30 s at most) for it to have
; stopped and for its process to have ended: its stop ends the engine it runs, and its
; program can then be replaced or removed.
!macro STOP_TUNNEL_SERVICE
  ; SC_MANAGER_CONNECT
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .R0'
  ${If} $R0 P<> 0
    ; SERVICE_STOP | SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p R0, w "${SERVICE_NAME}", i 0x24) p .R1'
    ${If} $R1 P<> 0
      DetailPrint "Останавливаю службу туннеля NIVRO"
      ; SERVICE_STATUS_PROCESS: nine numbers, the state second and the process eighth
      System::Call '*(i, i, i, i, i, i, i, i, i) p .R2'
      StrCpy $R6 0
      System::Call 'advapi32::QueryServiceStatusEx(p R1, i 0, p R2, i 36, *i 0) i .R3'
      ${If} $R3 <> 0
        System::Call '*$R2(i, i, i, i, i, i, i, i .R5)'
        ${If} $R5 <> 0
          ; SYNCHRONIZE
          System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i R5) p .R6'
        ${EndIf}
      ${EndIf}
      ; SERVICE_CONTROL_STOP; refused when it is not running, which is as good
      System::Call 'advapi32::ControlService(p R1, i 1, p R2)'
      StrCpy $R9 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatusEx(p R1, i 0, p R2, i 36, *i 0) i .R3'
        System::Call '*$R2(i, i .R4)'
        ; SERVICE_STOPPED
        ${If} $R3 = 0
        ${OrIf} $R4 = 1
        ${OrIf} $R9 >= 300
          ${Break}
        ${EndIf}
        IntOp $R9 $R9 + 1
        Sleep 100
      ${Loop}
      ${If} $R6 P<> 0
        System::Call 'kernel32::WaitForSingleObject(p R6, i 10000)'
        System::Call 'kernel32::CloseHandle(p R6)'
      ${EndIf}
      System::Free $R2
      System::Call 'advapi32::CloseServiceHandle(p R1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p R0)'
  ${EndIf}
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
  ; NIVRO's quit stops its tunnel; the service's stop ends any engine it still runs.
  !insertmacro END_RUNNING_NIVRO
  !insertmacro STOP_TUNNEL_SERVICE
  Call RemovePerUserCopy
  SetOutPath "$INSTDIR"
  ; An upgrade keeps nothing of the old program's files; the user's tunnel configuration
  ; is not ours to replace. The engine is ours when this installer carries one: the old one
  ; goes (its service stopped above), else one put there by an administrator stays.
  RMDir /r "$INSTDIR\licenses"
  File "${STAGE}\NIVRO.exe"
  File "${STAGE}\WebView2Loader.dll"
!ifdef ENGINE
  Delete "$INSTDIR\sing-box.exe.txt"
  File "${STAGE}\${ENGINE}"
!else
  File "${STAGE}\sing-box.exe.txt"
!endif
!ifdef SERVICE
  File "/oname=${SERVICE_PROGRAM}" "${SERVICE}"
!endif
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\NIVRO.lnk" "$INSTDIR\NIVRO.exe" "" "$INSTDIR\NIVRO.exe" 0
  !insertmacro SET_SHORTCUT_APP_ID "$SMPROGRAMS\NIVRO.lnk"

  ; The entry comes before the service: a failed registration leaves something the
  ; user can remove from "Apps".
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\NIVRO.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "nivro"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckRuntime
!ifdef SERVICE
  Call RegisterService
!endif
SectionEnd

Section "Ярлык на рабочем столе" SecDesktop
  CreateShortcut "$DESKTOP\NIVRO.lnk" "$INSTDIR\NIVRO.exe" "" "$INSTDIR\NIVRO.exe" 0
  !insertmacro SET_SHORTCUT_APP_ID "$DESKTOP\NIVRO.lnk"
SectionEnd

!ifdef SERVICE
; Creates or updates the service and starts it (the service program's "install"). NIVRO
; cannot connect without it: a failure ends the installation with the program's reason.
Function RegisterService
  DetailPrint "Регистрирую и запускаю службу туннеля NIVRO"
  nsExec::ExecToStack '"$INSTDIR\${SERVICE_PROGRAM}" install'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "$1"
    DetailPrint "Служба туннеля NIVRO не зарегистрирована (код $0)"
    MessageBox MB_OK|MB_ICONSTOP "Не удалось зарегистрировать и запустить службу туннеля NIVRO (код $0):$\r$\n$1$\r$\nУстановка не завершена: запустите установщик ещё раз или удалите NIVRO в «Приложениях»." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd
!endif

; An earlier NIVRO installed for this user alone (its entry under HKCU) is taken away, so
; that one NIVRO and one entry remain: its program files, shortcuts and entry go as its
; uninstaller would take them, while the user's data (settings, the page's storage) stay for
; the new program; launch at login is moved to it. Only NIVRO's own file names are removed
; from the folder the entry names.
Function RemovePerUserCopy
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
    Return
  ${EndIf}
  DetailPrint "Удаляю прежнюю установку NIVRO для этого пользователя: $0"
  ${If} $0 != $INSTDIR
    Delete "$0\NIVRO.exe"
    Delete "$0\WebView2Loader.dll"
    Delete "$0\sing-box.exe.txt"
    Delete "$0\sing-box.exe"
    Delete "$0\nivro-tunnel.json"
    Delete "$0\licenses\*.txt"
    RMDir "$0\licenses"
    Delete "$0\uninstall.exe"
    RMDir "$0"
  ${EndIf}
  SetShellVarContext current
  Delete "$SMPROGRAMS\NIVRO.lnk"
  Delete "$DESKTOP\NIVRO.lnk"
  SetShellVarContext all
  ReadRegStr $1 HKCU "${RUN_KEY}" "NIVRO"
  ${If} $1 != ""
    WriteRegStr HKCU "${RUN_KEY}" "NIVRO" '"$INSTDIR\NIVRO.exe"'
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
FunctionEnd

; Administrators only (RequestExecutionLevel asks for consent, but with UAC off nobody is
; asked); shortcuts for all users; the native 64-bit registry; always Program Files.
!macro MACHINE_WIDE_INIT
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP "NIVRO устанавливается и удаляется только с правами администратора." /SD IDOK
    ; ERROR_ELEVATION_REQUIRED
    SetErrorLevel 740
    Quit
  ${EndIf}
  SetShellVarContext all
  SetRegView 64
!macroend

Function .onInit
  !insertmacro MACHINE_WIDE_INIT
  StrCpy $INSTDIR "$PROGRAMFILES64\NIVRO"
FunctionEnd

Function un.onInit
  !insertmacro MACHINE_WIDE_INIT
FunctionEnd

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
  WriteRegStr HKLM "${UNINSTALL_KEY}" "WebView2Runtime" "$1"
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

; Nothing of NIVRO stays on the machine, nor of this user's data. Only NIVRO's own files
; are removed from the program folder, and the folder only when that leaves it empty.
Section "Uninstall"
  !insertmacro END_RUNNING_NIVRO
  ; A folder that is a process's current folder cannot be removed: not ours.
  SetOutPath "$TEMP"
  ; The service goes first (stopped, deleted, every engine of the folder ended): a service
  ; left registered would point at a program that is gone. Stopped here as well, to wait
  ; for its process to be gone before its file is removed.
  !insertmacro STOP_TUNNEL_SERVICE
  ${If} ${FileExists} "$INSTDIR\${SERVICE_PROGRAM}"
    DetailPrint "Удаляю службу туннеля NIVRO"
    nsExec::ExecToStack '"$INSTDIR\${SERVICE_PROGRAM}" uninstall'
    Pop $0
    Pop $1
    ${If} $0 != 0
      DetailPrint "$1"
      MessageBox MB_OK|MB_ICONSTOP "Не удалось удалить службу туннеля NIVRO (код $0):$\r$\n$1$\r$\nNIVRO не удалён: перезагрузите компьютер и удалите его ещё раз." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\${SERVICE_PROGRAM}"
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
  ; This user's launch at login and data, as before (other users' profiles are theirs).
  DeleteRegValue HKCU "${RUN_KEY}" "NIVRO"
  SetShellVarContext current
  RMDir /r "$APPDATA\${APP_ID}"
  RMDir /r "$LOCALAPPDATA\${APP_ID}"
  SetShellVarContext all
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
