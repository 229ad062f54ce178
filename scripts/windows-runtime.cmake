# The DLLs that Windows programs and DLLs of this build load besides Windows's own, read off their
# imports, directly or through one another, by mingw-w64's objdump: what must lie beside them, where
# Windows looks first. The one list of them, for the installation (CMakeLists.txt) and for the tests'
# programs (tests/CMakeLists.txt) alike.
#
#   BRELVANE_RUNTIME_FOR      the programs and DLLs whose imports are followed
#   BRELVANE_RUNTIME_LOADS    the names of DLLs that they load themselves, by name: found and followed
#                             as the imported ones are
#   BRELVANE_RUNTIME_FOLDER   where the DLLs that go beside them are looked for: links to the files
#                             of the compiler's runtime and the prefix, named in lower case, as
#                             CMake takes imports' names (as Windows compares them)
#   BRELVANE_WINDOWS_IMPORTS  mingw-w64's import libraries: a DLL it has one of (KERNEL32.dll and
#                             libkernel32.a) is Windows's own, as are the API sets (api-ms-win-*)
#   BRELVANE_OBJDUMP          mingw-w64's objdump
#   BRELVANE_STRIP            the strip of PE files, for a stripped installation
#   BRELVANE_RUNTIME_TO       a folder to copy them into; unset, as install code, they are installed
#                             into CMAKE_INSTALL_PREFIX, stripped when the installation is
# The folder, the import libraries, objdump and strip are the build's, in windows-runtime-settings.cmake
# in its folder, which BRELVANE_RUNTIME_SETTINGS names in a run of its own (cmake -P).
#
# A DLL that is neither found nor Windows's ends the build: a program would not start without it.
if(BRELVANE_RUNTIME_SETTINGS)
  include("${BRELVANE_RUNTIME_SETTINGS}")
endif()
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${BRELVANE_OBJDUMP}")
set(executables "")
set(libraries "")
foreach(file IN LISTS BRELVANE_RUNTIME_FOR)
  if(file MATCHES "\\.exe$")
    list(APPEND executables "${file}")
  else()
    list(APPEND libraries "${file}")
  endif()
endforeach()
set(loaded "")
foreach(name IN LISTS BRELVANE_RUNTIME_LOADS)
  string(TOLOWER "${name}" name)
  if(NOT EXISTS "${BRELVANE_RUNTIME_FOLDER}/${name}")
    message(FATAL_ERROR "${name}, which ${BRELVANE_RUNTIME_FOR} load, is none of the runtime's or the prefix's DLLs")
  endif()
  list(APPEND loaded "${BRELVANE_RUNTIME_FOLDER}/${name}")
  list(APPEND libraries "${BRELVANE_RUNTIME_FOLDER}/${name}")
endforeach()
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${executables} LIBRARIES ${libraries}
  DIRECTORIES "${BRELVANE_RUNTIME_FOLDER}" PRE_EXCLUDE_REGEXES "^api-ms-win-"
  RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved
  CONFLICTING_DEPENDENCIES_PREFIX conflicting)
foreach(dll IN LISTS unresolved)
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  if(NOT EXISTS "${BRELVANE_WINDOWS_IMPORTS}/lib${name}.a")
    message(FATAL_ERROR "${dll}, which ${BRELVANE_RUNTIME_FOR} load, is none of the runtime's or the prefix's "
      "DLLs, and none of Windows's own (mingw-w64 has no import library lib${name}.a of it)")
  endif()
endforeach()
# Windows looks beside a program first, and so does CMake, where a test program's last build left
# copies: of each name, the runtime's or the prefix's own file, by its own name rather than the link's.
foreach(name IN LISTS conflicting_FILENAMES)
  list(APPEND resolved ${conflicting_${name}})
endforeach()
set(found "")
foreach(dll IN LISTS resolved loaded)
  get_filename_component(name "${dll}" NAME)
  string(TOLOWER "${name}" name)
  if(EXISTS "${BRELVANE_RUNTIME_FOLDER}/${name}")
    set(dll "${BRELVANE_RUNTIME_FOLDER}/${name}")
  endif()
  file(REAL_PATH "${dll}" dll)
  list(APPEND found "${dll}")
endforeach()
list(REMOVE_DUPLICATES found)
list(SORT found)

if(DEFINED BRELVANE_RUNTIME_TO)
  file(COPY ${found} DESTINATION "${BRELVANE_RUNTIME_TO}")
  return()
endif()
file(INSTALL ${found} DESTINATION "${CMAKE_INSTALL_PREFIX}")
# The compiler's DLLs come with their debugging information: libstdc++-6.dll is twelve times its
# stripped size.
if(CMAKE_INSTALL_DO_STRIP)
  foreach(dll IN LISTS found)
    get_filename_component(name "${dll}" NAME)
    execute_process(COMMAND "${BRELVANE_STRIP}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${name}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${BRELVANE_STRIP} could not strip ${name}")
    endif()
  endforeach()
endif()
