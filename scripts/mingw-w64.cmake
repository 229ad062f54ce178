# The 64-bit Windows build, cross-compiled with Debian's mingw-w64 and run under wine: the same
# CMakeLists.txt as on Linux, made by scripts/windows.sh, which builds the libraries it finds:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=scripts/mingw-w64.cmake -DBRELVANE_WINDOWS_PREFIX=DIR
# (or BRELVANE_WINDOWS_PREFIX in the environment). DIR holds SDL 1.2, GoogleTest and Google Benchmark
# built for Windows; nothing of this machine's own libraries is ever looked at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix variant by name: where both are installed the plain name is the win32 one, whose
# threads are Windows' own and which has no libgomp.
set(BRELVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRELVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRELVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${BRELVANE_MINGW}-windres)

# The prefix is read once, at the first configure, and kept in the cache: a toolchain file runs again
# for every try_compile, where neither the command line's variables nor a later shell's are at hand.
if(NOT BRELVANE_WINDOWS_PREFIX AND DEFINED ENV{BRELVANE_WINDOWS_PREFIX})
  set(BRELVANE_WINDOWS_PREFIX "$ENV{BRELVANE_WINDOWS_PREFIX}")
endif()
if(NOT BRELVANE_WINDOWS_PREFIX)
  message(FATAL_ERROR "The Windows build needs the prefix of its libraries: -DBRELVANE_WINDOWS_PREFIX=DIR, "
    "as scripts/windows.sh passes it")
endif()
set(BRELVANE_WINDOWS_PREFIX "${BRELVANE_WINDOWS_PREFIX}" CACHE PATH "The Windows libraries' prefix (scripts/windows.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRELVANE_WINDOWS_PREFIX)

# Libraries, headers and packages come from the prefix and the compiler's own folders only; the
# programs that run during the build are this machine's.
set(CMAKE_FIND_ROOT_PATH "${BRELVANE_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files alone, whose paths name the prefix already: a sysroot would
# be put in front of them a second time.
set(ENV{PKG_CONFIG_LIBDIR} "${BRELVANE_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests and other built programs run under wine's 64-bit loader: Debian's wine64 package puts it
# in /usr/lib/wine, and /usr/bin/wine is a script that would prefer a 32-bit loader where one is
# installed, and would name it when there is none.
find_program(BRELVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(BRELVANE_WINE NAMES wine64 wine)
if(BRELVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BRELVANE_WINE}")
endif()

# MinGW's GCC cannot align the stack beyond 16 bytes, yet it spills AVX and AVX-512 registers
# with aligned moves, which fault on an unaligned slot (GCC bug 54412): the assembler writes every
# aligned vector move as its unaligned form, which is as fast on aligned data.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# A PE file's header carries the time it was linked unless told not to: the same sources must give
# the same bytes.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
endforeach()
