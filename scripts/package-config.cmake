# Read by cpack before it packs: the package's file times come from SOURCE_DATE_EPOCH, as the
# reproducible-builds convention has it, so that the same sources give the same bytes. When it is
# not set, the last commit's time stands for it; outside a git checkout the times are the packing's.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND CPACK_BRELVANE_GIT)
  execute_process(COMMAND "${CPACK_BRELVANE_GIT}" -C "${CPACK_BRELVANE_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
