# SPDX-License-Identifier: Apache-2.0
# Sources of a folder: every .cpp/.c below it except tests, fuzz targets and benchmarks.
function(vq_collect_sources out dir)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER _all EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$|/testing/")
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# Test code is compiled alike in every tree: unoptimised (a test file is
# mostly the test framework's templates: optimising them costs a quarter
# more and buys a test nothing), and without the sanitizer options, which are for the product's code
# (see VQ_SANITIZER_COMPILE_OPTIONS). The sanitizer runtime is still linked
# in, so the product's code the tests call is checked.
function(vq_plain_test_code target)
  get_target_property(_opts ${target} COMPILE_OPTIONS)
  if(_opts AND VQ_SANITIZER_COMPILE_OPTIONS)
    list(REMOVE_ITEM _opts ${VQ_SANITIZER_COMPILE_OPTIONS} -Wno-error=maybe-uninitialized)
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${_opts})
  endif()
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# One GoogleTest binary of the given files, registered with CTest under a label.
# The other arguments are the libraries to link; LIBRARY_PATH <dir> puts a
# folder on the tests' LD_LIBRARY_PATH (a stand-in loaded by its soname).
function(vq_add_test_binary name label files)
  cmake_parse_arguments(PARSE_ARGV 3 _vq "" "LIBRARY_PATH" "")
  add_executable(${name} ${files})
  vq_plain_test_code(${name})
  if(VQ_UNITY_TESTS)
    # Eight files a batch: most of the saving, and a binary of many files still
    # gives a two-core machine several batches to compile side by side.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A file that calls OpenSSL's deprecated low-level functions switches the
    # warnings off with a macro that must come before the first OpenSSL
    # header; in a batch another file has included them already, so such a
    # file is compiled alone.
    foreach(_file IN LISTS files)
      file(STRINGS "${_file}" _suppress REGEX "^#define OPENSSL_SUPPRESS_DEPRECATED" LIMIT_COUNT 1)
      if(_suppress)
        set_source_files_properties("${_file}" TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  # Every unit and simulator GoogleTest binary is a dependency of vq_gtests
  # (top level), so a sanitizer tree can build the tests it runs and nothing
  # else (the widget tests, label gui, are not run there).
  if(NOT label STREQUAL "gui")
    set_property(GLOBAL APPEND PROPERTY VQ_GTEST_BINARIES ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${_vq_UNPARSED_ARGUMENTS} vq_test_support GTest::gtest_main GTest::gmock
    Threads::Threads)
  # The simulators these tests start keep their bytecode in the build tree
  # (vq_test::PythonCacheOption); an empty PYTHONDONTWRITEBYTECODE lets the
  # first one write it there whatever the caller's environment says; they
  # share the primes of their RSA keys (tests/hsm_sim/README.md).
  set(_env "VQ_SOURCE_DIR=${PROJECT_SOURCE_DIR};VQ_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE="
    "HSM_SIM_PRIME_POOL=${PROJECT_BINARY_DIR}/hsm_sim_primes")
  if(_vq_LIBRARY_PATH)
    list(APPEND _env "LD_LIBRARY_PATH=${_vq_LIBRARY_PATH}")
  endif()
  if(label STREQUAL "unit" AND VQ_UNIT_TEST_SHARDS GREATER 0)
    # GoogleTest deals the binary's tests to the shards by their order, so the
    # shards of a binary take about as long as each other.
    math(EXPR _last "${VQ_UNIT_TEST_SHARDS} - 1")
    foreach(_shard RANGE ${_last})
      add_test(NAME ${name}/${_shard} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}/${_shard} PROPERTIES LABELS ${label} TIMEOUT 1800
        ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=${VQ_UNIT_TEST_SHARDS};GTEST_SHARD_INDEX=${_shard}")
    endforeach()
    return()
  endif()
  # NO_PRETTY_VALUES: test names carry the parameter's name (or index), never
  # GoogleTest's printout of the parameter's bytes.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label})
  # The environment is set once the tests are known: gtest_discover_tests
  # flattens its PROPERTIES, so a list value would keep only its first entry.
  set(_env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake")
  file(WRITE "${_env_file}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_env_file}")
endfunction()

# The tests of a folder: *_e2e_test.cpp start the simulated HSM and go into
# <name>_sim (label sim); the other *_test.cpp are pure unit tests in <name>
# (label unit). Extra arguments are the libraries to link; those after the
# word SIM are linked by <name>_sim instead (default: the same).
function(vq_add_unit_tests name dir)
  if(NOT VQ_BUILD_TESTS)
    return()
  endif()
  set(_unit_libs ${ARGN})
  set(_sim_libs ${ARGN})
  list(FIND _unit_libs SIM _at)
  if(_at GREATER_EQUAL 0)
    list(SUBLIST ARGN 0 ${_at} _unit_libs)
    math(EXPR _from "${_at} + 1")
    list(SUBLIST ARGN ${_from} -1 _sim_libs)
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(_sim ${_tests})
  list(FILTER _sim INCLUDE REGEX "_e2e_test\\.cpp$")
  set(_unit ${_tests})
  list(FILTER _unit EXCLUDE REGEX "_e2e_test\\.cpp$")
  if(_unit)
    vq_add_test_binary(${name} unit "${_unit}" ${_unit_libs})
  endif()
  if(_sim)
    vq_add_test_binary(${name}_sim sim "${_sim}" ${_sim_libs})
  endif()
endfunction()

# Thread storage reached through TLS descriptors (x86-64, GCC): in an image
# loaded with the program a look-up is a few instructions instead of a call
# to __tls_get_addr, and an image loaded with dlopen still loads. For the
# targets whose hot paths read thread storage (the OpenSSL gate's count).
function(vq_tls_descriptors target)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -mtls-dialect=gnu2)
  endif()
endfunction()
