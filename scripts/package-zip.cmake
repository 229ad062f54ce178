# Run by cpack on the zip it has just written, before it copies it out: the same files again, by
# Info-ZIP's zip, in the order of their names, each dated SOURCE_DATE_EPOCH (scripts/package-config.cmake)
# and without extra fields. CMake's archives (libarchive's) cannot give the same bytes on another
# machine: they take the files in the order the file system lists them, which on ext4 is an order of
# hashes seeded anew with each file system, and beside the time they are given they write each file's
# access and change times, and its owner's numbers.
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  if(NOT zip MATCHES "\\.zip$")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  list(SORT files)
  string(REPLACE ";" "\n" listing "${files}")
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/zip-order.txt" "${listing}\n")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    execute_process(COMMAND touch -d "@$ENV{SOURCE_DATE_EPOCH}" ${files}
      WORKING_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot date the files of ${zip}")
    endif()
  endif()
  # A zip holds local times: UTC's.
  set(ENV{TZ} UTC)
  file(REMOVE "${zip}")
  execute_process(COMMAND "${CPACK_BRELVANE_ZIP}" -q -X -@ "${zip}" INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/zip-order.txt"
    WORKING_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "zip could not write ${zip}")
  endif()
endforeach()
