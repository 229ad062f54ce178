# Read by ctest after the tests are listed: the Windows build's tests run one at a time.
if(test_windows_TESTS)
  set_tests_properties(${test_windows_TESTS} PROPERTIES RUN_SERIAL TRUE)
endif()
