; The Windows installer, for NSIS 3 (Debian's makensis). scripts/package-windows.sh builds it with
;   makensis -DVERSION=0.90 -DVERSION4=0.90.0.0 -DSTAGE=<stage> -DFILES=<list.nsh> -DSIZE_KB=<n>
;            -DICON=data/windows/brelvane.ico -DOUTFILE=<setup.exe> scripts/installer.nsi
; where FILES is the include it writes from the stage: the macros BrelvaneInstallFiles and
; BrelvaneUninstallFiles, the one's File lines and the other's Delete lines for the same files in
; the same order, so that the uninstaller removes exactly what the installer put there.
;
; It installs for every user into Program Files, with a Start menu entry and an entry in Apps &
; features, and /S installs and uninstalls without a question. Installed over itself or over
; another version, it first runs the installed uninstaller, in place: that one knows the files its
; version put there, which this one does not, so a file the new version no longer has goes too.

Unicode true
; The installer is a 64-bit program: the program is one, and a 64-bit wine runs no 32-bit one.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!ifndef VERSION | VERSION4 | STAGE | FILES | SIZE_KB | ICON | OUTFILE
!error "run through scripts/package-windows.sh, which defines VERSION, VERSION4, STAGE, FILES, SIZE_KB, ICON and OUTFILE"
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

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP|MB_OK "Brelvane needs a 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    !insertmacro BrelvaneNeedAdmin
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    !insertmacro BrelvaneNeedAdmin
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Brelvane"
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIf} ${FileExists} "$0\uninstall.exe"
        ; _? keeps the uninstaller in its folder, where ExecWait can wait for it; it cannot remove
        ; itself from there, nor so the folder, which the new files go into.
        DetailPrint "Removing the installed version from $0"
        ExecWait '"$0\uninstall.exe" /S _?=$0' $1
        Delete "$0\uninstall.exe"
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
