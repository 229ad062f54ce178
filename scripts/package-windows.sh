#!/usr/bin/env bash
# Makes the installer of the Windows build's zip, and checks it under wine.
#
# Usage: scripts/package-windows.sh STAGE OUT VERSION
#        scripts/package-windows.sh --check-installer OUT VERSION [OLDER_SETUP]
#
# STAGE is the zip's folder Brelvane-VERSION/, unpacked: CPack's package of what the build installs
# ("cpack -G ZIP", as scripts/windows.sh makes it), the program, the DLLs it loads, its licences and
# the libraries' sources. It is read, never changed. Written into OUT:
#   brelvane-VERSION-setup.exe   the installer (scripts/installer.nsi) of the same files, each with
#                                its time in the zip
#   MAKENSIS                     the NSIS 3 compiler; default makensis
#
# --check-installer runs OUT's installer under wine in a prefix of its own (WINEPREFIX when set, else
# a new one that it removes) and checks a whole round trip: installed silently with /S, over
# OLDER_SETUP's install when one is given, then over itself; each time the files are the zip's,
# the Start menu shortcut and the Apps & features entry are there; the silent uninstall then leaves
# nothing behind, and a second round shows that a file of the user's in the folder stays, and with it
# the folder; installed into another folder over an installation, the old one's files go and a file
# of the user's there stays. It needs wine (wine64), and prints what it checked.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/windows.sh
. "$root/scripts/windows.sh"
export LC_ALL=C TZ=UTC

# "0.90" as the four numbers Windows's version resources hold: 0.90.0.0.
version_quad() {
    local -a parts
    IFS=. read -r -a parts <<<"$1"
    [ ${#parts[@]} -ge 1 ] && [ ${#parts[@]} -le 4 ] || fail "version $1 is not one to four numbers"
    local part
    for part in "${parts[@]}"; do
        [[ $part =~ ^[0-9]+$ ]] && [ "$part" -le 65535 ] || fail "version $1 is not one to four numbers up to 65535"
    done
    while [ ${#parts[@]} -lt 4 ]; do parts+=(0); done
    (IFS=.; echo "${parts[*]}")
}

# Text for NSIS between double quotes: $ starts a variable there, a quote would end the text, and
# File takes * and ? as wildcards (which no Windows name has).
nsis_text() {
    case "$1" in *'"'* | *$'\n'* | *'`'* | *'*'* | *'?'*) fail "cannot name '$1' in the installer" ;; esac
    printf '%s' "${1//\$/\$\$}"
}

# Writes the installer's include: the same files, in the same order, for the File and the Delete
# lines; folders are made as their files go in and removed, deepest first, once emptied.
write_file_list() {
    local dir=$1 list=$2 file folder current=
    local -a files folders
    mapfile -t files < <(cd "$dir" && find . -type f -printf '%P\n' | sort)
    mapfile -t folders < <(cd "$dir" && find . -mindepth 1 -type d -printf '%P\n' | sort -r)
    {
        echo "; Made by scripts/package-windows.sh from the zip's files: do not edit."
        echo "!macro BrelvaneInstallFiles"
        for file in "${files[@]}"; do
            folder="$(dirname "$file")"
            if [ "$folder" != "$current" ]; then
                if [ "$folder" = . ]; then
                    echo '    SetOutPath "$INSTDIR"'
                else
                    echo "    SetOutPath \"\$INSTDIR\\$(nsis_text "${folder//\//\\}")\""
                fi
                current=$folder
            fi
            echo "    File \"$(nsis_text "$dir/$file")\""
        done
        echo '    SetOutPath "$INSTDIR"'
        echo "!macroend"
        echo "!macro BrelvaneUninstallFiles"
        for file in "${files[@]}"; do
            echo "    Delete \"\$INSTDIR\\$(nsis_text "${file//\//\\}")\""
        done
        for folder in "${folders[@]}"; do
            echo "    RMDir \"\$INSTDIR\\$(nsis_text "${folder//\//\\}")\""
        done
        echo "!macroend"
    } >"$list"
}

package() {
    local stage=$1 out=$2 version=$3
    [ -f "$stage/brelvane.exe" ] && [ -f "$stage/viewer.dll" ] || fail "the stage $stage has no brelvane.exe and viewer.dll"
    local quad
    quad="$(version_quad "$version")"
    local makensis=${MAKENSIS:-makensis}
    command -v "$makensis" >/dev/null 2>&1 || fail "$makensis is missing (apt-get install nsis)"
    mkdir -p "$out"
    out="$(cd "$out" && pwd)"
    stage="$(cd "$stage" && pwd)"
    local work
    work="$(mktemp -d)"
    # shellcheck disable=SC2064  # the folder is known now, and the trap must remove this one
    trap "rm -rf '$work'" EXIT
    local setup="$out/brelvane-$version-setup.exe" sizeKb
    sizeKb=$(find "$stage" -type f -printf '%s\n' | awk '{ sum += $1 } END { printf "%d", (sum + 1023) / 1024 }')
    write_file_list "$stage" "$work/files.nsh"
    rm -f "$setup"
    "$makensis" -V2 -DVERSION="$version" -DVERSION4="$quad" -DFILES="$work/files.nsh" \
        -DSIZE_KB="$sizeKb" -DICON="$root/data/windows/brelvane.ico" -DOUTFILE="$setup" \
        "$root/scripts/installer.nsi"
    [ -f "$setup" ] || fail "makensis wrote no $setup"
    echo "Wrote $setup"
}

# ---------------------------------------------------------------------------------------------
# The installer's round trip under wine

# Runs a program under wine and gives its status once every process of the prefix has ended: the
# uninstaller runs on in a copy of itself after the one started has returned.
wine_run() {
    local status=0
    timeout 180 wine "$@" || status=$?
    timeout 60 wineserver -w || fail "wine's processes were still running 60 s after $1 had ended"
    return "$status"
}

check() {
    echo "ok: $*"
}

# The working folder and the target that a .lnk file holds, from its bytes (MS-SHLLINK): the
# header's flags, then the item list and the link info, each skipped by its size, then the strings.
read_shortcut() {
    local -a b
    mapfile -t b < <(od -An -v -tu1 -w1 "$1" | tr -d ' ')
    [ "${#b[@]}" -gt 76 ] && [ "${b[0]}" = 76 ] || fail "$1 is no shortcut"
    local flags=$((b[20] | b[21] << 8 | b[22] << 16 | b[23] << 24)) at=76
    if ((flags & 0x1)); then at=$((at + 2 + (b[at] | b[at + 1] << 8))); fi
    local target=
    if ((flags & 0x2)); then
        local info=$at infoSize=$((b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24))
        local base=$((info + (b[info + 16] | b[info + 17] << 8 | b[info + 18] << 16 | b[info + 19] << 24)))
        while [ "${b[base]}" != 0 ]; do
            target+=$(printf "\\$(printf '%03o' "${b[base]}")")
            base=$((base + 1))
        done
        at=$((info + infoSize))
    fi
    local bit unicode=$((flags & 0x80)) count text i
    # The strings in their order: name, relative path, working folder, arguments, icon.
    for bit in 0x4 0x8 0x10 0x20 0x40; do
        ((flags & bit)) || continue
        count=$((b[at] | b[at + 1] << 8))
        at=$((at + 2))
        text=
        # Only ASCII is read as such: the names checked here have nothing else. Wine counts a
        # null at the end as well, which Windows leaves out.
        for ((i = 0; i < count; ++i)); do
            if ((unicode)) && ((b[at + 1] != 0 || b[at] > 127)); then
                text+='?'
            elif ((b[at] != 0)); then
                text+=$(printf "\\$(printf '%03o' "${b[at]}")")
            fi
            at=$((at + (unicode ? 2 : 1)))
        done
        [ "$bit" = 0x10 ] && echo "workdir=$text"
        [ "$bit" = 0x8 ] && echo "relative=$text"
    done
    echo "target=$target"
}

# The registry key's values as NAME=value lines, from wine's reg.
read_key() {
    timeout 60 wine reg query "$1" | tr -d '\r' | awk '$2 ~ /^REG_/ { name = $1; $1 = ""; $2 = ""; sub(/^  /, ""); print name "=" $0 }'
}

check_installed() {
    local expected=$1 setup=$2 instdir=$3 key=$4 lnk=$5
    diff -r -x uninstall.exe "$expected" "$instdir" >/dev/null || {
        diff -r -x uninstall.exe "$expected" "$instdir" >&2 || true
        fail "$(basename "$setup") installed other files than the zip has"
    }
    [ -f "$instdir/uninstall.exe" ] || fail "no uninstall.exe in $instdir"
    check "the files in Program Files\\Brelvane are the zip's, $(find "$instdir" -type f | wc -l) with uninstall.exe"
    [ -f "$lnk" ] || fail "no Start menu shortcut $lnk"
    local shortcut
    shortcut="$(read_shortcut "$lnk")"
    grep -qx 'workdir=%USERPROFILE%' <<<"$shortcut" || fail "the shortcut's working folder is not %USERPROFILE%: $shortcut"
    grep -qix 'target=C:\\Program Files\\Brelvane\\brelvane.exe' <<<"$shortcut" ||
        fail "the shortcut does not start C:\\Program Files\\Brelvane\\brelvane.exe: $shortcut"
    check "the Start menu's Brelvane.lnk starts $(grep '^target=' <<<"$shortcut" | cut -d= -f2-) in %USERPROFILE%"
    local values name
    values="$(read_key "$key")"
    for name in DisplayName DisplayVersion Publisher DisplayIcon InstallLocation UninstallString \
        QuietUninstallString EstimatedSize NoModify NoRepair; do
        grep -q "^$name=." <<<"$values" || fail "$key has no $name: $values"
    done
    grep -qx "DisplayVersion=$VERSION" <<<"$values" || fail "$key's DisplayVersion is not $VERSION"
    grep -qix 'InstallLocation=C:\\Program Files\\Brelvane' <<<"$values" || fail "$key's InstallLocation is wrong: $values"
    grep -qix 'QuietUninstallString="C:\\Program Files\\Brelvane\\uninstall.exe" /S' <<<"$values" ||
        fail "$key's QuietUninstallString is wrong: $values"
    local size
    size=$(($(grep '^EstimatedSize=' <<<"$values" | cut -d= -f2-)))
    check "Apps & features' entry: $(grep -E '^(DisplayName|DisplayVersion|Publisher)=' <<<"$values" | tr '\n' ' ')EstimatedSize=$size KiB"
}

check_installer() {
    local out=$1 version=$2 older=${3:-}
    VERSION=$version
    local zipFile="$out/brelvane-$version-win64.zip" setup="$out/brelvane-$version-setup.exe"
    [ -f "$zipFile" ] && [ -f "$setup" ] || fail "no $zipFile and $setup: run scripts/package-windows.sh STAGE OUT VERSION first"
    [ -z "$older" ] || [ -f "$older" ] || fail "no older installer $older"
    command -v wine >/dev/null 2>&1 || fail "wine is missing (apt-get install wine wine64)"
    local work
    work="$(mktemp -d)"
    # shellcheck disable=SC2064  # this folder, whatever the variable holds later
    if [ -z "${WINEPREFIX:-}" ]; then
        export WINEPREFIX="$work/prefix"
        # Only the prefix's own wine server is stopped, and only in a prefix made here.
        trap "WINEPREFIX='$WINEPREFIX' timeout 30 wineserver -k 2>/dev/null || true; rm -rf '$work'" EXIT
    else
        trap "rm -rf '$work'" EXIT
    fi
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Making the wine prefix $WINEPREFIX"
        timeout 240 wineboot -i >/dev/null 2>&1 || fail "wineboot could not make $WINEPREFIX"
        timeout 60 wineserver -w
    fi
    mkdir "$work/zip"
    (cd "$work/zip" && unzip -q "$zipFile")
    local expected="$work/zip/Brelvane-$version"
    local instdir="$WINEPREFIX/drive_c/Program Files/Brelvane"
    local lnk="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Brelvane.lnk"
    local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brelvane'
    [ ! -e "$instdir" ] || fail "$instdir is there before the installer ran"

    # Windows 7, as Debian's wine makes a prefix, is one the installer refuses, with nothing installed;
    # then Windows 10.
    local status=0
    timeout 60 wine winecfg -v win7 >/dev/null 2>&1 || fail "winecfg -v win7 failed"
    wine_run "$setup" /S || status=$?
    # 1150, ERROR_OLD_WIN_VERSION, of which wine gives Linux the low byte.
    [ "$status" = $((1150 & 255)) ] || fail "$(basename "$setup") /S on Windows 7 ended with status $status, not 1150"
    [ ! -e "$instdir" ] || fail "$(basename "$setup") /S on Windows 7 installed $instdir"
    check "$(basename "$setup") /S refused Windows 7 (status 1150) and installed nothing"
    timeout 60 wine winecfg -v win10 >/dev/null 2>&1 || fail "winecfg -v win10 failed"

    if [ -n "$older" ]; then
        wine_run "$older" /S || fail "$(basename "$older") /S failed"
        [ -f "$instdir/uninstall.exe" ] || fail "$(basename "$older") installed nothing into $instdir"
        check "$(basename "$older") /S installed $(find "$instdir" -type f | wc -l) files"
    fi
    wine_run "$setup" /S || fail "$(basename "$setup") /S failed"
    check "$(basename "$setup") /S installed${older:+ over $(basename "$older")}"
    check_installed "$expected" "$setup" "$instdir" "$key" "$lnk"
    [ -z "$older" ] || check "none of the files that only $(basename "$older") had is left"
    wine_run "$setup" /S || fail "$(basename "$setup") /S over itself failed"
    check "$(basename "$setup") /S installed again over itself"
    check_installed "$expected" "$setup" "$instdir" "$key" "$lnk"

    # The uninstaller copies itself away and returns at once; wineserver -w waits for the copy.
    wine_run 'C:\Program Files\Brelvane\uninstall.exe' /S || fail "uninstall.exe /S failed"
    [ ! -e "$instdir" ] || fail "the uninstaller left $(find "$instdir" | head -5)"
    [ ! -e "$lnk" ] || fail "the uninstaller left $lnk"
    ! timeout 60 wine reg query "$key" >/dev/null 2>&1 || fail "the uninstaller left $key"
    check "uninstall.exe /S removed the folder, the shortcut and Apps & features' entry"

    wine_run "$setup" /S || fail "$(basename "$setup") /S failed"
    echo "mine" >"$instdir/notes.txt"
    wine_run 'C:\Program Files\Brelvane\uninstall.exe' /S || fail "uninstall.exe /S failed"
    [ "$(cd "$instdir" && find . -mindepth 1)" = ./notes.txt ] ||
        fail "the uninstaller should have left the user's notes.txt alone, and only it: $(cd "$instdir" && find . -mindepth 1)"
    [ ! -e "$lnk" ] && ! timeout 60 wine reg query "$key" >/dev/null 2>&1 || fail "the uninstaller left its shortcut or key"
    rm -r "$instdir"
    check "installed again, uninstall.exe /S kept a file of the user's in the folder, and the folder, and nothing else"

    # Into another folder over the installation: the old folder goes, unless a file of the user's
    # keeps it, when only that file stays; the entry names the new folder.
    local other="$WINEPREFIX/drive_c/Elsewhere/Brelvane"
    wine_run "$setup" /S || fail "$(basename "$setup") /S failed"
    wine_run "$setup" /S '/D=C:\Elsewhere\Brelvane' || fail "$(basename "$setup") /S /D=C:\Elsewhere\Brelvane failed"
    [ ! -e "$instdir" ] || fail "installed elsewhere, the old folder stayed: $(cd "$instdir" && find . -mindepth 1)"
    diff -r -x uninstall.exe "$expected" "$other" >/dev/null || fail "$(basename "$setup") installed other files into $other"
    grep -qix 'InstallLocation=C:\\Elsewhere\\Brelvane' <<<"$(read_key "$key")" || fail "$key does not name C:\Elsewhere\Brelvane"
    echo "mine" >"$other/notes.txt"
    local third="$WINEPREFIX/drive_c/Another/Brelvane"
    wine_run "$setup" /S '/D=C:\Another\Brelvane' || fail "$(basename "$setup") /S /D=C:\Another\Brelvane failed"
    [ "$(cd "$other" && find . -mindepth 1)" = ./notes.txt ] ||
        fail "installed elsewhere, the old folder should have kept the user's notes.txt alone: $(cd "$other" && find . -mindepth 1)"
    diff -r -x uninstall.exe "$expected" "$third" >/dev/null || fail "$(basename "$setup") installed other files into $third"
    wine_run 'C:\Another\Brelvane\uninstall.exe' /S || fail "C:\Another\Brelvane\uninstall.exe /S failed"
    [ ! -e "$third" ] || fail "the uninstaller left $third"
    rm -r "$WINEPREFIX/drive_c/Elsewhere" "$WINEPREFIX/drive_c/Another"
    check "installed into C:\\Elsewhere\\Brelvane over Program Files' installation, the old folder went; then into C:\\Another\\Brelvane, C:\\Elsewhere\\Brelvane kept the user's notes.txt alone"
}

if [ "${1:-}" = --check-installer ]; then
    [ $# -ge 3 ] && [ $# -le 4 ] || fail "usage: scripts/package-windows.sh --check-installer OUT VERSION [OLDER_SETUP]"
    check_installer "$(cd "$2" && pwd)" "$3" "${4:+$(cd "$(dirname "$4")" && pwd)/$(basename "$4")}"
else
    [ $# -eq 3 ] || fail "usage: scripts/package-windows.sh STAGE OUT VERSION, or --check-installer OUT VERSION [OLDER_SETUP]"
    package "$1" "$2" "$3"
fi
