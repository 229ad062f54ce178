# Run by cpack on the zip it has just written, before it copies it out: the same entries again, in the
# order of their names. CMake's archives take them in the order the file system lists them, which on
# ext4 is an order of hashes seeded anew with each file system, so that another machine's zip of the
# same files would come out in another order; each is dated as cpack dated them (SOURCE_DATE_EPOCH,
# scripts/package-config.cmake), and carries the mode the installation gave it.
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  if(NOT zip MATCHES "\\.zip$")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  list(SORT files)
  string(REPLACE ";" "\n" listing "${files}")
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/zip-order.txt" "${listing}\n")
  string(TIMESTAMP time "%Y-%m-%d %H:%M:%S UTC" UTC)
  file(REMOVE "${zip}")
  execute_process(COMMAND "${CPACK_BRELVANE_CMAKE}" -E tar cf "${zip}" --format=zip "--mtime=${time}"
    "--files-from=${CPACK_TOPLEVEL_DIRECTORY}/zip-order.txt"
    WORKING_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot write ${zip} in the order of its names")
  endif()
endforeach()
