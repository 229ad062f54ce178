# The 64-bit Windows build, cross-compiled by the host's clang for x86_64-w64-mingw32 and run under
# wine: the same CMakeLists.txt as on Linux, made by scripts/windows.sh, which builds the libraries it
# finds:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=scripts/mingw-w64.cmake -DBRELVANE_WINDOWS_PREFIX=DIR
# (or BRELVANE_WINDOWS_PREFIX in the environment). DIR holds SDL 1.2, LLVM's OpenMP runtime,
# GoogleTest and Google Benchmark built for Windows, and DIR/sysroot, through which clang finds
# mingw-w64's headers and GCC's C++ library; nothing of this machine's own libraries is ever looked at.
#
# clang, because LLVM's OpenMP runtime, the one that spins before it sleeps on Windows, has no entry
# points for GCC's OpenMP code there. The C++ library is still GCC's libstdc++ of mingw-w64's posix
# variant, whose DLLs ship beside the program; libomp, GoogleTest and Benchmark are built by this
# same file, so every C++ object shares one library and one model of thread-local storage.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRELVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${BRELVANE_MINGW})
set(CMAKE_CXX_COMPILER_TARGET ${BRELVANE_MINGW})
set(CMAKE_RC_COMPILER ${BRELVANE_MINGW}-windres)
# libomp's one assembly file is MASM's; LLVM's assembler for it is the one beside this clang.
execute_process(COMMAND clang -print-prog-name=llvm-ml OUTPUT_VARIABLE BRELVANE_LLVM_ML OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_ASM_MASM_COMPILER "${BRELVANE_LLVM_ML}")
set(CMAKE_ASM_MASM_FLAGS_INIT -m64)
# What ships is stripped (CPACK_STRIP_FILES) by mingw-w64's strip: LLVM's before 15 cannot read the
# symbol table that GNU ld gives GCC's DLLs, and the host's own strip may know ELF alone. It dates a
# PE file's header with SOURCE_DATE_EPOCH, as cpack sets it (scripts/package-config.cmake).
find_program(BRELVANE_MINGW_STRIP ${BRELVANE_MINGW}-strip REQUIRED)
set(CMAKE_STRIP "${BRELVANE_MINGW_STRIP}" CACHE FILEPATH "The strip of the Windows build's files" FORCE)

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

# Debian names GCC's folder of the posix variant 12-posix, which clang before 17 does not take for a
# version, so that it would find neither libstdc++ nor GCC's start-up objects: the sysroot's links give
# that folder a plain version's name, beside mingw-w64's own tree (scripts/windows.sh makes them).
set(CMAKE_SYSROOT "${BRELVANE_WINDOWS_PREFIX}/sysroot")
if(NOT IS_DIRECTORY "${CMAKE_SYSROOT}/${BRELVANE_MINGW}/include")
  message(FATAL_ERROR "${CMAKE_SYSROOT} is not a mingw-w64 sysroot: scripts/windows.sh --toolchain-only makes one")
endif()

# libstdc++ keeps its thread-local variables, those of std::call_once among them, through GCC's
# emulation (__emutls_get_address, in libgcc_s_seh-1.dll), which clang's native Windows TLS cannot
# reach: every object that may touch one must use the same emulation.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls")

# LLVM's linker, which GNU ld's options reach through clang's MinGW driver. A PE file's header carries
# the time it was linked unless told not to: the same sources must give the same bytes. The prefix's
# headers and libraries are where clang looks first, so that -fopenmp finds the prefix's libomp, whose
# omp.h goes before the one of the host's own libomp.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,--no-insert-timestamp -L${BRELVANE_WINDOWS_PREFIX}/lib")
endforeach()
foreach(language C CXX)
  set(CMAKE_${language}_STANDARD_INCLUDE_DIRECTORIES "${BRELVANE_WINDOWS_PREFIX}/include")
endforeach()

# Libraries, headers and packages come from the prefix and the sysroot only; the programs that run
# during the build are this machine's.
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
