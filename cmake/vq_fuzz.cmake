# SPDX-License-Identifier: Apache-2.0
# libFuzzer targets, built with clang next to the normal (g++) build and run
# as CTest tests (label fuzz) for a bounded time over their seed corpus.
#
#   vq_add_fuzz_target(NAME name SOURCES s... [INCLUDES dirs...] [DEFINES defs...]
#                      [LIBS libs...] [DEPENDS files...] CORPUS seed_dir [DICT file]
#                      [SECONDS n])
#
# Nothing happens when clang++ with libFuzzer is not installed (a status line
# says so).
option(VQ_FUZZ "Build the fuzz targets with clang/libFuzzer and run them as tests" ON)

function(_vq_fuzz_probe)
  if(DEFINED VQ_FUZZ_WORKS)
    return()
  endif()
  find_program(VQ_CLANGXX NAMES clang++ clang++-14)
  set(_ok FALSE)
  if(VQ_CLANGXX)
    set(_probe_dir ${PROJECT_BINARY_DIR}/fuzz_probe)
    file(MAKE_DIRECTORY ${_probe_dir})
    file(WRITE ${_probe_dir}/probe.cpp
      "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(COMMAND ${VQ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe_dir}/probe.cpp -o ${_probe_dir}/probe
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(_ok TRUE)
    endif()
  endif()
  set(VQ_FUZZ_WORKS ${_ok} CACHE INTERNAL "clang++ with libFuzzer works")
endfunction()

function(vq_add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;DICT;SECONDS" "SOURCES;INCLUDES;DEFINES;LIBS;DEPENDS" ${ARGN})
  if(NOT VQ_FUZZ OR NOT VQ_BUILD_TESTS)
    return()
  endif()
  _vq_fuzz_probe()
  if(NOT VQ_FUZZ_WORKS)
    message(STATUS "Fuzz target ${ARG_NAME} skipped: clang++ with libFuzzer not available")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_DICT)
    set(ARG_DICT "-")
  endif()
  set(_work ${PROJECT_BINARY_DIR}/fuzz/${ARG_NAME})
  set(_bin ${_work}/${ARG_NAME})
  set(_inc "")
  foreach(_dir IN LISTS ARG_INCLUDES)
    list(APPEND _inc -I${_dir})
  endforeach()
  foreach(_def IN LISTS ARG_DEFINES)
    list(APPEND _inc -D${_def})
  endforeach()
  set(_libs "")
  foreach(_lib IN LISTS ARG_LIBS)
    list(APPEND _libs -l${_lib})
  endforeach()
  # Each file is compiled on its own, through the compiler cache when the
  # build uses one (CMAKE_CXX_COMPILER_LAUNCHER), and the objects are linked
  # apart: a rebuild compiles only what changed, another tree (or a file two
  # targets compile alike) gets a cache hit, and the files compile side by
  # side. The compiler's dependency file gives each object its headers.
  set(_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined ${_inc})
  set(_objects "")
  foreach(_src IN LISTS ARG_SOURCES)
    get_filename_component(_stem "${_src}" NAME_WE)
    set(_obj ${_work}/objects/${_stem}.o)
    if(_obj IN_LIST _objects)
      message(FATAL_ERROR "Fuzz target ${ARG_NAME}: two source files named ${_stem}")
    endif()
    # The output folder is made by the rule itself: generators other than
    # Ninja do not create it for a custom command's output.
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_work}/objects
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${VQ_CLANGXX} ${_flags} -MD -MF ${_obj}.d -c ${_src} -o ${_obj}
      DEPENDS ${_src} ${ARG_DEPENDS}
      DEPFILE ${_obj}.d
      COMMENT "Compiling ${_src} for the fuzz target ${ARG_NAME} (libFuzzer)"
      VERBATIM)
    list(APPEND _objects ${_obj})
  endforeach()
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_work}
    COMMAND ${VQ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_objects} ${_libs} -o ${_bin}
    DEPENDS ${_objects}
    COMMENT "Linking the fuzz target ${ARG_NAME} (libFuzzer)"
    VERBATIM)
  add_custom_target(${ARG_NAME} ALL DEPENDS ${_bin})
  add_test(NAME ${ARG_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/fuzz/run_fuzz.sh ${_bin} ${_work} ${ARG_CORPUS} ${ARG_DICT} ${ARG_SECONDS})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
