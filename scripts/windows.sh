#!/usr/bin/env bash
# Builds Brelvane for 64-bit Windows on Debian, from Debian's packages alone, and runs its tests under
# wine. Everything goes to build-windows/:
#   1. installs what is missing: the host's clang with lld and LLVM's tools, mingw-w64's headers and
#      its posix GCC's runtime, wine, NSIS, zip, ... (scripts/deps.sh);
#   2. the libraries, built for Windows by the host's clang (scripts/mingw-w64.cmake) into a prefix that
#      is kept between runs: classic SDL 1.2 from Debian 12's source package libsdl1.2, pinned, on
#      either release; LLVM's OpenMP runtime from the openmp/ part of the host clang's own source
#      package; GoogleTest from /usr/src/googletest and Google Benchmark from the source package
#      benchmark. Sources come through apt-get source with an apt configuration of this script's own,
#      in build-windows/apt/;
#   3. a wine prefix for runs without a desktop, kept too, and copied into build-windows/wine/ for
#      this run;
#   4. the program: the same CMakeLists.txt through scripts/mingw-w64.cmake, and ctest under wine;
#   5. the installer and the zip;
#   6. from this machine's own build (build/), the tests that only Linux can run: the objects read
#      for aligned stack moves and for their C runtime, the viewer under wine against this build's on
#      an X server of its own, and the installer's round trip.
# The prefix and the wine prefix are kept in BRELVANE_CI_CACHE (/var/cache/brelvane-ci, as .ci/roots
# keeps its roots), or in ~/.cache/brelvane-ci where that cannot be written. Each is made anew when its
# key (the source packages' versions, the compilers' and wine's, and the recipe below) has changed, or
# when it no longer holds what it was made with.
#
# Usage: scripts/windows.sh [--toolchain-only] [--no-tests] [--fresh]
#   --toolchain-only   steps 1 to 3 only: the libraries and wine, ready for the program's build
#   --no-tests         the program and its packages without the tests (scripts/windows-reproducible.sh)
#   --fresh            makes the prefix and the wine prefix anew, whatever is kept
# Sourced (. scripts/windows.sh), it runs nothing and leaves its functions to the caller (see the end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
build="$root/build-windows"
fresh=

# clang compiles for Windows; mingw-w64's GCC of the posix variant only lends its C++ library, its
# runtime DLLs and its start-up objects (make_sysroot). By name: where both variants are installed the
# plain name is the win32 one, whose libstdc++ has no std::thread.
host=x86_64-w64-mingw32
gcc_posix="$host-gcc-posix"
toolchain_file="$root/scripts/mingw-w64.cmake"
openmp_patch="$root/scripts/patches/openmp-messages-for-the-target.patch"
# SDL 1.2's classic library, which Debian 13 no longer carries: Debian 12's, pinned by version and by
# the sha256 of its .dsc, so that every build host ships the same source, and a later upload cannot
# change it unseen. The .dsc names the sha256 of the files it comes with, which dpkg-source checks.
sdl_release=bookworm
sdl_version=1.2.15+dfsg2-8
sdl_dsc_sha256=ff6cf187235703226f91af9d636255c5d7141bf1a693aa37293ceeb11430cc33
# Nothing the build makes depends on the builder's language, zone or umask.
# UTF-8 rather than plain C, for wine: it gives Windows's file names to Linux in the locale's
# character set, and in plain C a name such as C:\Données cannot be made.
export LC_ALL=C.UTF-8 TZ=UTC
umask 022

say() {
    printf '%s\n' "brelvane: $*"
}

fail() {
    printf '%s\n' "brelvane: $*" >&2
    exit 1
}

# Step 1, with what the Linux build's tests need (step 6). llvm brings llvm-ml, for libomp's one
# assembly file; libgtest-dev brings GoogleTest's sources, /usr/src/googletest; dpkg-dev unpacks source
# packages; Xvfb and the X utilities give wine a display and look at its windows; unzip unpacks the zip
# where a test runs it.
install_packages() {
    "$root/scripts/deps.sh" test clang lld llvm g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
        wine wine64 nsis zip unzip dpkg-dev xz-utils libgtest-dev xvfb xauth x11-utils
}

# Where the kept trees go: CI's cache, or this user's own when that one cannot be written.
cache_folder() {
    local dir="${BRELVANE_CI_CACHE:-/var/cache/brelvane-ci}"
    if ! { mkdir -p "$dir" 2>/dev/null && [ -w "$dir" ]; }; then
        dir="${XDG_CACHE_HOME:-$HOME/.cache}/brelvane-ci"
        mkdir -p "$dir"
    fi
    echo "$dir"
}

# Step 2: the source packages, from the Debian archives this machine's apt uses, through a list, a
# state and a cache of this script's own: the machine's apt configuration and lists stay as they are.
apt_dir="$build/apt"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=$(id -un)"
    -o "Acquire::Languages=none")

# Writes the source entries of the apt configuration in $1 (the machine's own: /etc/apt) into
# $apt_dir, for release $2: each of the machine's entries for that release, deb822 stanzas and one-line
# entries alike, as a deb-src entry of the same archive, suites, components and key; the entry of the
# release's own suite also gets SDL's release, whose one package it is fetched for. Only Debian's
# archive keyring, or apt's keys when an entry names none, may sign them: another archive may carry a
# source package of the same name. A key written into the entry itself, over several lines, is none of
# Debian's keyring files: such an entry is left out.
write_apt_sources() {
    local etc="$1" release="$2"
    rm -rf "$apt_dir/sources.list.d"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local sources=() file
    for file in "$etc"/sources.list.d/*.sources; do
        if [ -f "$file" ]; then sources+=("$file"); fi
    done
    # A stanza ends at an empty line; comments may stand within one; a field may go on over lines that
    # begin with a space.
    if [ ${#sources[@]} -gt 0 ]; then
        awk -v release="$release" -v extra="$sdl_release" '
            function ours(suite) { return suite == release || index(suite, release "-") == 1 }
            function flush() {
                if (n && enabled && suites != "" && (key == "" || key ~ /^\/usr\/share\/keyrings\/debian-archive-/)) {
                    if (own && extra != release) suites = suites " " extra
                    print "Types: deb-src"
                    print "Suites:" suites
                    for (i = 1; i <= n; i++) print kept[i]
                    print ""
                }
                n = 0; enabled = 1; suites = ""; key = ""; field = ""; own = 0
            }
            BEGIN { enabled = 1 }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ {
                if (field == "signed-by") key = "inline"
                if (field != "types" && field != "suites" && field != "enabled") kept[++n] = $0
                next
            }
            {
                field = tolower(substr($0, 1, index($0, ":") - 1))
                value = substr($0, index($0, ":") + 1)
                if (field == "types") next
                if (field == "enabled") { enabled = tolower(value) !~ /no/; next }
                if (field == "suites") {
                    count = split(value, list, /[ \t]+/)
                    for (i = 1; i <= count; i++) {
                        if (list[i] != "" && ours(list[i])) suites = suites " " list[i]
                        if (list[i] == release) own = 1
                    }
                    next
                }
                if (field == "signed-by") { key = value; gsub(/^[ \t]+|[ \t]+$/, "", key); if (key == "") key = "inline" }
                kept[++n] = $0
            }
            END { flush() }' "${sources[@]}" >"$apt_dir/sources.list.d/machine.sources"
    fi
    : >"$apt_dir/sources.list"
    for file in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk -v release="$release" -v extra="$sdl_release" '
            $1 != "deb" && $1 != "deb-src" { next }
            {
                options = ""; first = 2
                if ($2 ~ /^\[/) {
                    while (first <= NF && options !~ /\]$/) options = options (options == "" ? "" : " ") $(first++)
                }
                uri = $(first); suite = $(first + 1)
                if (suite != release && index(suite, release "-") != 1) next
                if (options ~ /signed-by=/ && options !~ /signed-by=\/usr\/share\/keyrings\/debian-archive-/) next
                components = ""
                for (i = first + 2; i <= NF; i++) { if ($i ~ /^#/) break; components = components " " $i }
                prefix = "deb-src " (options == "" ? "" : options " ") uri " "
                print prefix suite components
                if (suite == release && extra != release) print prefix extra components
            }' "$file" >>"$apt_dir/sources.list"
    done
    grep -q -s -E '^(Suites:|deb-src)' "$apt_dir/sources.list" "$apt_dir/sources.list.d/machine.sources" ||
        fail "this machine's apt sources have no entry of Debian's archive for $release to fetch source packages from"
}

# Fetches the source package lists: they tell the versions the key is made of.
update_apt_lists() {
    local release
    # shellcheck disable=SC1091 # the machine's own
    release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    [ -n "$release" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
    write_apt_sources /etc/apt "$release"
    apt-get "${apt_options[@]}" -q=2 update || fail "apt-get update (of build-windows/apt's own lists) failed"
}

# Prints the newest version of source package $1 in the lists.
source_version() {
    local newest="" version
    while read -r version; do
        if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
            newest="$version"
        fi
    done < <(apt-cache "${apt_options[@]}" showsrc "$1" 2>/dev/null | awk -v name="$1" '
        /^Package:/ { ours = ($2 == name) } ours && /^Version:/ { print $2 }')
    [ -n "$newest" ] || fail "Debian's archive has no source package $1 for this release"
    echo "$newest"
}

# Downloads source package $1 version $2 into folder $3: its .dsc, .orig.tar.* and .debian.tar.*.
fetch_source() {
    mkdir -p "$3"
    (cd "$3" && apt-get "${apt_options[@]}" -q=2 source --download-only "$1=$2") ||
        fail "apt-get source $1=$2 failed"
}

# Unpacks the source package of .dsc $1 into folder $2 with Debian's patches applied.
unpack_source() {
    rm -rf "$2"
    dpkg-source --no-copy -x "$1" "$2" >"$2.log" 2>&1 || { cat "$2.log" >&2; fail "dpkg-source -x $1 failed"; }
}

# The source package of the host's clang and its version, as dpkg installed it: libomp is built from
# the same release of LLVM as the compiler that builds the program against it.
llvm_source() {
    local clang package
    clang="$(readlink -f "$(command -v clang)")" || fail "clang is missing (the package clang)"
    package="$(dpkg-query -S "$clang" 2>/dev/null | head -n 1 | cut -d: -f1)"
    [ -n "$package" ] || fail "no package of Debian's installed $clang"
    dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package"
}

# The recipe of the prefix, step 2 below: the functions that build it, and the toolchain file.
# Changing any of them makes the prefix anew.

# clang's view of mingw-w64, in folder $1: mingw-w64's own tree, and GCC's folder of the posix variant
# (libstdc++, libgcc and the start-up objects) under its plain version's name (scripts/mingw-w64.cmake
# says why).
make_sysroot() {
    local gcc mingw version
    gcc="$(dirname "$("$gcc_posix" -print-libgcc-file-name)")"
    mingw="$(realpath "$(dirname "$("$gcc_posix" -print-file-name=crt2.o)")/..")"
    version="$(basename "$gcc")"
    version="${version%-posix}"
    [ -d "$gcc/include/c++" ] && [ -d "$mingw/include" ] || fail "$gcc_posix has no C++ library or no mingw-w64 headers"
    mkdir -p "$1/lib/gcc/$host"
    ln -s "$gcc" "$1/lib/gcc/$host/$version"
    ln -s "$mingw" "$1/$host"
}

# Builds SDL 1.2 from the source package unpacked in $1 and installs it into $prefix, with mingw-w64's
# GCC, as Debian's own mingw-w64 packages are built: SDL is C behind a DLL's C entries and a static
# WinMain, with neither a C++ runtime nor thread-local storage to share with the program's objects;
# and its source, written for GCC, does not build with clang (SDL_qsort.c names a macro pop, which
# clang expands in the #pragma pack(pop) of a header included after it).
build_sdl() {
    local src="$1"
    # Debian's patch keeps -lpthread out of "sdl-config --libs" and sdl.pc on Linux by naming -lSDL
    # alone, which on Windows also drops the start-up glue that the upstream files name there:
    # -lmingw32 -lSDLmain -lSDL -mwindows, which any program of SDL 1.2 needs (its main is SDL_main).
    patch -d "$src" -R -p1 -s <"$src/debian/patches/dont_propagate_lpthread.diff"
    # The project's own patches, each saying why in its header, applied after Debian's, and kept
    # beside SDL's source package in $prefix/src, which goes with the program: they are part of the
    # source SDL.dll is built from.
    local own
    for own in "$root"/scripts/patches/sdl-*.patch; do
        patch -d "$src" -p1 -s --forward <"$own" || fail "$own does not apply to SDL $sdl_version"
        cp "$own" "$prefix/src/"
    done
    # A program with a window and a clock: no sound, CD or joystick. windib is the driver SDL chooses
    # on Windows, and draws through GDI, which wine has without any 3D support; the DirectX driver
    # is left out, and with it DirectDraw, DirectInput and DirectSound; so is OpenGL, as the viewer
    # draws in software. dummy stays for the tests.
    # The start-up glue must not send stdout and stderr to files beside the program, which cannot be
    # written under Program Files; SDL_STDIO_REDIRECT=1 in the environment still asks for them.
    local options=(--disable-static --enable-shared --disable-audio --disable-cdrom --disable-joystick
        --disable-video-opengl --disable-directx --disable-stdio-redirect --enable-video-dummy)
    (
        cd "$src"
        SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l debian/changelog -S Timestamp)"
        export SOURCE_DATE_EPOCH
        # The DLL ships with the program: without the debugging information that MinGW's start-up code
        # brings along, the time it was linked, or the folder it was built in.
        ./configure -q --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE 2>/dev/null)" --host="$host" \
            --prefix="$prefix" "${options[@]}" CC="$gcc_posix" CFLAGS="-O2 -ffile-prefix-map=$src=." \
            LDFLAGS="-Wl,--strip-all,--no-insert-timestamp" >configure.out
        make -s -j "$jobs" >make.out 2>&1 || { tail -n 40 make.out >&2; exit 1; }
        make -s install >install.out 2>&1 || { tail -n 40 install.out >&2; exit 1; }
    ) || fail "SDL's build failed in $src"
    rm -rf "$prefix"/lib/libSDL*.la "$prefix/share/man"
}

# Configures, builds and installs into $prefix the CMake project in $1, built in $2, for Windows. The
# prefix goes through the environment too, for the checks that configure a project of their own
# (libomp's of its linker's flags), to which CMake hands on none of this configure's variables.
cmake_for_windows() {
    local src="$1" dir="$2"
    shift 2
    BRELVANE_WINDOWS_PREFIX="$prefix" cmake -S "$src" -B "$dir" -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DBRELVANE_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="-ffile-prefix-map=$src=." -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$src=." \
        "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; fail "configuring $src failed"; }
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 40 "$dir.build.log" >&2; fail "building $src failed"; }
    cmake --install "$dir" >"$dir.install.log" || fail "installing $src failed"
}

# Takes out of the LLVM source package whose .dsc is $1 only what the OpenMP runtime's build reads,
# into folder $2: openmp/, and from LLVM 15 on the top-level cmake/ that its projects share. Debian's
# patches to openmp/ concern Linux and other processors (the library's soname, MIPS and RISC-V
# affinity, an executable-stack check) and are left out; the project's own, in scripts/patches/, are
# applied where the source has what they mend (each says why in its header). Writes that source, as
# it is built, with the patches, to $prefix/src, to go beside the program.
unpack_openmp() {
    local dsc="$1" dest="$2" orig top major parts=(openmp)
    orig="$(ls "$(dirname "$dsc")"/*.orig.tar.*)" || fail "no upstream tarball beside $dsc"
    top="$(tar -tf "$orig" 2>/dev/null | head -n 1 || true)"
    top="${top%%/*}"
    major="$(sed -n 's/^Version: \([0-9]*:\)\{0,1\}\([0-9]*\).*/\2/p' "$dsc")"
    [ -n "$top" ] && [ -n "$major" ] || fail "cannot read the release of $orig"
    [ "$major" -lt 15 ] || parts+=(cmake)
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -xf "$orig" -C "$dest" --strip-components=1 "${parts[@]/#/$top/}" || fail "cannot unpack ${parts[*]} from $orig"
    # libomp's messages are made by a Python script from LLVM 15 on, which took the build's system
    # for the target's.
    if [ -f "$dest/openmp/runtime/tools/message-converter.py" ]; then
        patch -d "$dest" -p1 -s --forward <"$openmp_patch" || fail "$openmp_patch does not apply to $top"
        cp "$openmp_patch" "$prefix/src/"
    fi
    local epoch
    tar -xOf "$(ls "$(dirname "$dsc")"/*.debian.tar.*)" debian/changelog >"$dest.changelog"
    epoch="$(dpkg-parsechangelog -l "$dest.changelog" -S Timestamp)"
    tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=go-w -C "$dest" \
        --transform="s|^|$top/|" -cJf "$prefix/src/$top-openmp.tar.xz" "${parts[@]}"
    cp "$dsc" "$prefix/src/"
}

# LLVM's OpenMP runtime, libomp.dll, from openmp/ in $1, built in $2: without the offloading library,
# which needs much of LLVM besides and serves no GPU here. Its installation on Windows always adds a
# copy under Intel's name, libiomp5md.dll, which nothing here loads: two copies in one process end it.
build_openmp() {
    cmake_for_windows "$1/openmp" "$2" -DOPENMP_STANDALONE_BUILD=ON -DOPENMP_ENABLE_LIBOMPTARGET=OFF \
        -DLIBOMP_ENABLE_SHARED=ON -DLIBOMP_FORTRAN_MODULES=OFF
    rm -f "$prefix/bin/libiomp5md.dll" "$prefix/lib/libiomp5md.a"
}

# GoogleTest, as Debian installs its sources; the project has no use for GoogleMock.
build_googletest() {
    cmake_for_windows /usr/src/googletest "$1" -DBUILD_GMOCK=OFF -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF
}

# Google Benchmark from the source package unpacked in $1, of upstream version $3, built in $2. Debian's
# patch has it take its version from GIT_VERSION rather than from git.
build_benchmark() {
    cmake_for_windows "$1" "$2" -DGIT_VERSION="$3" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
        -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF -DBENCHMARK_ENABLE_LTO=OFF
}

# Builds the whole prefix anew: SDL, libomp, GoogleTest and Benchmark, with SDL's source package and
# libomp's source kept in $prefix/src, to go beside the program.
make_prefix() {
    local work="$build/toolchain"
    say "Building SDL $sdl_version, LLVM's OpenMP $llvm_version, GoogleTest $googletest_version and" \
        "Benchmark $benchmark_version for Windows into $prefix"
    rm -rf "$prefix" "$prefix.key" "$work"
    mkdir -p "$prefix/src" "$work/sources/llvm"
    make_sysroot "$prefix/sysroot"
    fetch_source libsdl1.2 "$sdl_version" "$prefix/src"
    local dsc="$prefix/src/libsdl1.2_$sdl_version.dsc"
    [ "$(sha256sum <"$dsc" | cut -d' ' -f1)" = "$sdl_dsc_sha256" ] ||
        fail "$dsc is not the one this script is pinned to (sha256 $sdl_dsc_sha256)"
    fetch_source "$llvm_package" "$llvm_version" "$work/sources/llvm"
    fetch_source benchmark "$benchmark_version" "$work/sources"
    unpack_source "$dsc" "$work/sdl"
    unpack_openmp "$work/sources/llvm/${llvm_package}_${llvm_version#*:}.dsc" "$work/llvm"
    rm -rf "$work/sources/llvm"
    unpack_source "$work/sources/benchmark_${benchmark_version#*:}.dsc" "$work/benchmark"
    build_sdl "$work/sdl"
    build_openmp "$work/llvm" "$work/openmp"
    build_googletest "$work/googletest"
    local upstream="${benchmark_version#*:}"
    build_benchmark "$work/benchmark" "$work/benchmark-build" "${upstream%-*}"
    { echo "$prefix_key"; manifest "$prefix"; } >"$prefix.key"
}

# A listing of every path in a tree with its size and link target: nothing writes to the prefix
# after it is made.
manifest() {
    (cd "$1" && find . -printf '%p %s %l\n' | LC_ALL=C sort | sha256sum | cut -d' ' -f1)
}

# What the program's build needs from the prefix.
prefix_files=(bin/SDL.dll lib/libSDL.dll.a lib/libSDLmain.a include/SDL/SDL.h lib/pkgconfig/sdl.pc
    bin/libomp.dll lib/libomp.dll.a include/omp.h sysroot/$host/include/windows.h
    lib/libgtest.a lib/cmake/GTest/GTestConfig.cmake lib/libbenchmark.a lib/cmake/benchmark/benchmarkConfig.cmake)

# Whether the kept tree $1, with its key in $1.key, was made from key $2 and is still whole.
kept_is_sound() {
    [ -z "$fresh" ] && [ -d "$1" ] && [ -f "$1.key" ] || return 1
    [ "$(head -n 1 "$1.key")" = "$2" ] || { say "The kept $1 was made for another recipe or other versions"; return 1; }
    [ "$(stat -c %u "$1")" = "$(id -u)" ] || { say "The kept $1 is another user's"; return 1; }
}

prefix_is_sound() {
    kept_is_sound "$prefix" "$prefix_key" || return 1
    local file
    for file in "${prefix_files[@]}"; do
        [ -f "$prefix/$file" ] || { say "The kept prefix $prefix lacks $file"; return 1; }
    done
    [ "$(sed -n 2p "$prefix.key")" = "$(manifest "$prefix")" ] || { say "The kept prefix $prefix has changed"; return 1; }
}

# Step 3: wine. Its 64-bit loader, as the toolchain file finds it, and the server of the same wine.
# Found once the packages are in: on a new machine step 1 installs them.
wine="" wineserver=""
cache_lock=""  # the descriptor of the kept trees' lock, once taken
find_wine() {
    wine="$(command -v /usr/lib/wine/wine64 wine64 wine 2>/dev/null | head -n 1)" || true
    wineserver="$(command -v wineserver /usr/lib/wine/wineserver64 2>/dev/null | head -n 1)" || true
}
# No debugging output; no offer to install Mono and Gecko, which wineboot would download; no menu
# entries and file associations written into this user's desktop for what an installer sets up.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64

# Makes the wine prefix $1 anew: set up once, as Windows 10, which the installer asks for (Debian's
# wine makes a prefix Windows 7), and a program that crashes ends without a dialog that no one would
# close.
make_wine_prefix() {
    say "Making a wine prefix in $1"
    rm -rf "$1" "$1.key"
    mkdir -p "$1"
    WINEPREFIX="$1" timeout 300 "$wine" wineboot -i >"$1.log" 2>&1 || { cat "$1.log" >&2; fail "wineboot -i failed"; }
    WINEPREFIX="$1" timeout 60 "$wine" winecfg -v win10 >>"$1.log" 2>&1 || { cat "$1.log" >&2; fail "winecfg -v win10 failed"; }
    WINEPREFIX="$1" timeout 60 "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        >>"$1.log" 2>&1 || { cat "$1.log" >&2; fail "setting ShowCrashDialog failed"; }
    # The registry reaches its files when the server ends.
    WINEPREFIX="$1" timeout 60 "$wineserver" -w
    rm -f "$1.log"
    echo "$wine_key" >"$1.key"
}

wine_prefix_is_sound() {
    kept_is_sound "$1" "$wine_key" || return 1
    if ! [ -f "$1/system.reg" ] || ! [ -f "$1/drive_c/windows/system32/kernel32.dll" ] ||
        ! grep -q '"ShowCrashDialog"=dword:00000000' "$1/user.reg" 2>/dev/null; then
        say "The kept wine prefix $1 is incomplete"
        return 1
    fi
}

# For a stage that runs wine programs: one server for all of them, rather than one started and
# stopped with each test (2 s each); wine_stop ends it and every wine program of the prefix still
# running. wineboot starts the prefix's services here, with nothing to write to: the first program
# would start them otherwise, and they would keep its output open, on which ctest waits for ever.
wine_start() {
    export WINEPREFIX="$build/wine"
    # The server outlives the script when a run is stopped: it must not hold the kept trees' lock,
    # on which the next run would wait for as long as the server lives.
    if [ -n "${cache_lock:-}" ]; then
        "$wineserver" -p </dev/null >/dev/null 2>&1 {cache_lock}>&-
    else
        "$wineserver" -p </dev/null >/dev/null 2>&1
    fi
    timeout 120 "$wine" wineboot </dev/null >/dev/null 2>&1 || fail "wine's services did not start in $WINEPREFIX"
}

wine_stop() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
}

# The folders of the DLLs a program of this build may load besides Windows' own: the C++ runtime of
# mingw-w64's posix GCC (GCC's folder, and mingw-w64's for winpthreads), and the prefix's SDL.dll and
# libomp.dll. The build looks for them in the same folders (scripts/windows-runtime.cmake).
runtime_dirs() {
    dirname "$(realpath "$("$gcc_posix" -print-libgcc-file-name)")"
    realpath "$(dirname "$("$gcc_posix" -print-file-name=crt2.o)")"
    echo "$prefix/bin"
}

# Where wine finds those DLLs when a program runs in the build folder. WINEPATH takes Windows paths;
# Z: is the whole Linux file system.
wine_path() {
    local dirs
    dirs="$(runtime_dirs | sed 's|/|\\|g; s|^|Z:|')"
    echo "${dirs//$'\n'/;}"
}

# Steps 2 and 3: the prefix and the wine prefix, kept or made, and the wine prefix copied for this
# run, which the tests may change (an installer's test installs into it).
prepare_toolchain() {
    local cache
    cache="$(cache_folder)"
    prefix="$cache/windows-prefix"
    update_apt_lists
    read -r llvm_package llvm_version < <(llvm_source)
    benchmark_version="$(source_version benchmark)"
    googletest_version="$(dpkg-query -W -f='${source:Version}' libgtest-dev)"
    local recipe
    recipe="$({ declare -f make_sysroot build_sdl cmake_for_windows unpack_openmp build_openmp build_googletest \
        build_benchmark make_prefix; cat "$toolchain_file" "$openmp_patch" "$root"/scripts/patches/sdl-*.patch; } | sha256sum | cut -c1-16)"
    prefix_key="windows prefix: libsdl1.2 $sdl_version ($sdl_dsc_sha256), $llvm_package $llvm_version,"
    prefix_key+=" googletest $googletest_version, benchmark $benchmark_version; $(clang --version | head -n 1),"
    prefix_key+=" lld $(dpkg-query -W -f='${Version}' lld), mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev),"
    prefix_key+=" $("$gcc_posix" --version | head -n 1) from $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix);"
    prefix_key+=" $(cmake --version | head -n 1); recipe $recipe"
    find_wine
    if [ -z "$wine" ] || [ -z "$wineserver" ]; then
        fail "wine's 64-bit loader or its server is missing (the packages wine and wine64)"
    fi
    wine_key="wine prefix: $("$wine" --version) from $(dpkg-query -W -f='${Version}' wine64), win64;"
    wine_key+=" recipe $(declare -f make_wine_prefix | sha256sum | cut -c1-16)"

    # Two runs on one machine take turns with the kept trees.
    exec {cache_lock}>"$cache/windows.lock"
    flock "$cache_lock"
    if prefix_is_sound; then
        say "Using the prefix kept in $prefix since $(date -u -r "$prefix.key" '+%F %R UTC')"
    else
        make_prefix
    fi
    if wine_prefix_is_sound "$cache/windows-wine"; then
        say "Using the wine prefix kept in $cache/windows-wine since $(date -u -r "$cache/windows-wine.key" '+%F %R UTC')"
    else
        make_wine_prefix "$cache/windows-wine"
    fi
    rm -rf "$build/wine"
    cp -a "$cache/windows-wine" "$build/wine"
    export BRELVANE_WINDOWS_PREFIX="$prefix" WINEPATH
    WINEPATH="$(wine_path)"
}

# Step 4: the program, as on Linux, and its tests under wine.
build_program() {
    say "Building Brelvane for Windows in $build"
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DBRELVANE_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release "$@"
    cmake --build "$build" -j "$jobs"
}

test_program() {
    wine_start
    # A build configured without its tests (--no-tests) would otherwise pass with none.
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
    wine_stop
}

# The version of the build in folder $1, project()'s as CMake read it.
project_version() {
    local version
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null)"
    [ -n "$version" ] || fail "$1 is no configured build with a project version"
    echo "$version"
}

# Step 5: build-windows/brelvane-VERSION-win64.zip, CPack's of what the build installs (the program,
# the DLLs it loads, the licences and the libraries' sources), stripped; unpacked into
# build-windows/stage, it is what build-windows/brelvane-VERSION-setup.exe installs.
package_program() {
    local version
    version="$(project_version "$build")"
    say "Packaging Brelvane $version for Windows"
    (cd "$build" && cpack -G ZIP >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack -G ZIP failed"; }
    rm -rf "$build/stage" "$build/unpacked"
    mkdir "$build/unpacked"
    unzip -q "$build/brelvane-$version-win64.zip" -d "$build/unpacked"
    mv "$build/unpacked/Brelvane-$version" "$build/stage"
    rmdir "$build/unpacked"
    "$root/scripts/package-windows.sh" "$build/stage" "$build" "$version"
}

# Step 6: what only Linux can check, from this machine's own build (build/): the objects' stack
# moves, the viewer under wine against this build's, and the installer's round trip.
test_from_linux() {
    say "Testing the Windows build from Linux"
    local linux="$root/build"
    [ -f "$linux/CMakeCache.txt" ] || cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$linux" -j "$jobs" --target brelvane test_windows
    # In a network namespace of their own where one can be made, as scripts/test.sh's are in CI: the
    # tests' X servers then never meet another X server of the same number.
    local apart=()
    if unshare --net true 2>/dev/null; then
        apart=(unshare --net --)
    fi
    wine_start
    BRELVANE_WINDOWS_BUILD="$build" "${apart[@]}" ctest --test-dir "$linux" -L '^windows$' --output-on-failure
    wine_stop
}

main() {
    local toolchain_only='' no_tests='' argument
    for argument in "$@"; do
        case "$argument" in
        --toolchain-only) toolchain_only=1 ;;
        --fresh) fresh=1 ;;
        --no-tests) no_tests=1 ;;
        *)
            echo "usage: $0 [--toolchain-only] [--no-tests] [--fresh]" >&2
            exit 2
            ;;
        esac
    done
    mkdir -p "$build"
    install_packages
    trap wine_stop EXIT
    prepare_toolchain
    say "Prefix: $prefix; wine prefix: $build/wine"
    [ -z "$toolchain_only" ] || return 0
    if [ -n "$no_tests" ]; then
        build_program -DBUILD_TESTING=OFF
        package_program
        return 0
    fi
    # The tests on again, should a --no-tests run have left them off in the build's cache.
    build_program -DBUILD_TESTING=ON
    test_program
    package_program
    test_from_linux
}

# Sourced, the script only defines its functions, for a script of a later step: say, fail and
# project_version at once; prepare_toolchain (with the machine ready) sets $prefix, WINEPREFIX's copy
# and WINEPATH, after which wine_start and wine_stop serve.
[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
