; The Windows installer, for NSIS 3 (Debian's makensis). scripts/package-windows.sh builds it with
;   makensis -DVERSION=0.90 -DVERSION4=0.90.0.0 -DFILES=<list.nsh> -DSIZE_KB=<n>
;            -DICON=data/windows/brelvane.ico -DOUTFILE=<setup.exe> scripts/installer.nsi
; where FILES is the include it writes from the zip's files: the macros BrelvaneInstallFiles and
; BrelvaneUninstallFiles, the one's File lines and the other's Delete lines for the same files in
; the same order, so that the uninstaller removes exactly what the installer put there.
;
; It installs for every user into Program Files, with a Start menu entry and an entry in Apps &
; features, and /S installs and uninstalls without a question. Installed over itself or over
; another version, it first runs the installed uninstaller, in place: that one knows the files its
; version put there, which this one does not, so a file the new version no longer has goes too.
; Installed into another folder, the old folder goes as well, unless a file of the user's keeps it.
;
; Windows keeps a running program's files, and its DLLs', from being replaced or removed: while
; Brelvane runs, neither the installer nor the uninstaller changes anything. Each asks for it to be
; closed (Retry, Cancel); under /S it ends at once with status 32 (ERROR_SHARING_VIOLATION), the
; installed version left whole. A running copy is seen by the mutex that the program holds
; (platform/windows.cpp), or, for a version without one, by its files, which cannot be opened for
; writing while they run.

Unicode true
; The installer is a 64-bit program: the program is one, and a 64-bit wine runs no 32-bit one.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true
; Windows 10 and 11, as the program's own manifest; without the entry, Windows would give the
; installer an older version's number, and WinVer.nsh could not tell.
ManifestSupportedOS Win10

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "WinVer.nsh"

!ifndef VERSION | VERSION4 | FILES | SIZE_KB | ICON | OUTFILE
!error "run through scripts/package-windows.sh, which defines VERSION, VERSION4, FILES, SIZE_KB, ICON and OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brelvane"
!define PUBLISHER "The Brelvane developers"

Name "Brelvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Brelvane"
; An installed copy is installed over where it is, wherever its user put it.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Brelvane ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey "ProductName" "Brelvane"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Brelvane ${VERSION} setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 The Brelvane developers, MIT License"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "${FILES}"

; Program Files and HKLM are written for all users: without an administrator's rights (UAC turned
; off, or a plain user's account) the writes would fail halfway through.
!macro BrelvaneNeedAdmin
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "admin"
        MessageBox MB_ICONSTOP|MB_OK "Brelvane is installed for all users, which needs an administrator's rights." /SD IDOK
        SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
        Quit
    ${EndIf}
!macroend

; Sets $R0 to 1 if file $R4 is there and cannot be opened for writing, as a running program's
; files cannot; "a" would make one that is not there.
!macro BrelvaneFileInUse
    ${If} ${FileExists} $R4
        ClearErrors
        FileOpen $R5 $R4 a
        ${If} ${Errors}
            StrCpy $R0 1
        ${Else}
            FileClose $R5
        ${EndIf}
    ${EndIf}
!macroend

; Whether Brelvane runs from folder $0 (or, by its mutex, from anywhere): $R0 is 1 if it does.
!macro BrelvaneIsRunning un
Function ${un}BrelvaneIsRunning
    StrCpy $R0 0
    ; SYNCHRONIZE; a copy of another user's may deny even that, which says as much.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\BrelvaneRunning") p.R1 ?e'
    Pop $R2
    ${If} $R1 != 0
        System::Call 'kernel32::CloseHandle(p R1)'
        StrCpy $R0 1
    ${ElseIf} $R2 = 5 ; ERROR_ACCESS_DENIED
        StrCpy $R0 1
    ${EndIf}
    ${If} $0 != ""
        StrCpy $R4 "$0\brelvane.exe"
        !insertmacro BrelvaneFileInUse
        StrCpy $R4 "$0\viewer.dll"
        !insertmacro BrelvaneFileInUse
    ${EndIf}
FunctionEnd
!macroend
!insertmacro BrelvaneIsRunning ""
!insertmacro BrelvaneIsRunning "un."

; Waits until Brelvane no longer runs from folder $0, or ends the installer or uninstaller with
; nothing changed.
!macro BrelvaneWaitUntilClosed un
    ${Do}
        Call ${un}BrelvaneIsRunning
        ${If} $R0 = 0
            ${Break}
        ${EndIf}
        ${If} ${Cmd} `MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "Brelvane is running. Close it, then choose Retry; Cancel leaves the installed version as it is." /SD IDCANCEL IDCANCEL`
            SetErrorLevel 32 ; ERROR_SHARING_VIOLATION
            Quit
        ${EndIf}
    ${Loop}
!macroend

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP|MB_OK "Brelvane needs a 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    ${IfNot} ${AtLeastWin10}
        MessageBox MB_ICONSTOP|MB_OK "Brelvane needs Windows 10 or 11." /SD IDOK
        SetErrorLevel 1150 ; ERROR_OLD_WIN_VERSION
        Quit
    ${EndIf}
    !insertmacro BrelvaneNeedAdmin
    SetRegView 64
    SetShellVarContext all
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    !insertmacro BrelvaneWaitUntilClosed ""
FunctionEnd

Function un.onInit
    !insertmacro BrelvaneNeedAdmin
    SetRegView 64
    SetShellVarContext all
    StrCpy $0 $INSTDIR
    !insertmacro BrelvaneWaitUntilClosed "un."
FunctionEnd

Section "Brelvane"
    ; Once more: the program may have been started since the first look, and the new folder may be
    ; another one's.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    !insertmacro BrelvaneWaitUntilClosed ""
    StrCpy $2 $0
    StrCpy $0 $INSTDIR
    !insertmacro BrelvaneWaitUntilClosed ""
    StrCpy $0 $2
    ${If} $0 != ""
    ${AndIf} ${FileExists} "$0\uninstall.exe"
        ; _? keeps the uninstaller in its folder, where ExecWait can wait for it; it cannot remove
        ; itself from there, nor so the folder, which the new files go into or, where they go
        ; elsewhere, is removed below once it is empty.
        DetailPrint "Removing the installed version from $0"
        ClearErrors
        ExecWait '"$0\uninstall.exe" /S _?=$0' $1
        ${If} ${Errors}
        ${OrIf} $1 <> 0
            MessageBox MB_ICONSTOP|MB_OK "The installed version in $0 could not be removed (status $1): close every program that uses its files, and install again." /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
        Delete "$0\uninstall.exe"
        ${If} $0 != $INSTDIR
            RMDir "$0"
        ${EndIf}
    ${EndIf}

    !insertmacro BrelvaneInstallFiles
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The shortcut starts the viewer in the user's own folder, where it can write Brelvane.log, as
    ; the Linux menu does. CreateShortCut takes the working folder from $OUTDIR, as it is: kept
    ; as %USERPROFILE% in the shortcut, Windows expands it for whoever starts it, where SetOutPath
    ; would have made it a folder of its own.
    StrCpy $OUTDIR "%USERPROFILE%"
    CreateShortCut "$SMPROGRAMS\Brelvane.lnk" "$INSTDIR\brelvane.exe" "" "$INSTDIR\brelvane.exe" 0 \
        SW_SHOWNORMAL "" "Explore the Mandelbrot set with the keyboard and the mouse"
    StrCpy $OUTDIR "$INSTDIR"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Brelvane"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\brelvane.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    ; Only what the installer put there, by name; a file of anyone else's keeps the folder, which
    ; RMDir without /r then leaves as it is.
    !insertmacro BrelvaneUninstallFiles
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Brelvane.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
