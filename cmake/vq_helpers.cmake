# Sources of a folder: every .cpp/.c below it except tests, fuzz targets and benchmarks.
function(vq_collect_sources out dir)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER _all EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$|/testing/")
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# One GoogleTest binary per folder from its *_test.cpp files, registered with CTest.
# Extra arguments are the libraries to link.
function(vq_add_unit_tests name dir)
  if(NOT VQ_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${name} ${_tests})
  target_link_libraries(${name} PRIVATE ${ARGN} vq_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  # NO_PRETTY_VALUES: test names carry the parameter's name (or index), never
  # GoogleTest's printout of the parameter's bytes.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit
    ENVIRONMENT "VQ_SOURCE_DIR=${PROJECT_SOURCE_DIR};VQ_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
