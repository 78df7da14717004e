# SPDX-License-Identifier: Apache-2.0
# Versioning and installation of the deliverables.
#
#   vq_version_target(target)          libfoo.so -> libfoo.so.4 -> libfoo.so.4.31.0
#   vq_install_library(target
#       HEADERS h...                   public headers, into the include folder
#       PKGCONFIG_DESCRIPTION text)    also writes <target>.pc and the CMake
#                                      package <target>Config.cmake, so users
#                                      find it with pkg-config or
#                                      find_package(<target>) and link
#                                      <target>::<target>
#   vq_install_module(target SUBDIR d  a plug-in loaded by path (PKCS#11
#       COMPONENT c)                   module: SUBDIR pkcs11), into <libdir>/<d>
#
# Install components, so a packager can split the tree
# (cmake --install build --component <name>):
#   library      the shared library (soname and versioned file)
#   development  headers, link name, CMake package and pkg-config file
#   pkcs11       the PKCS#11 module
#   engine       the OpenSSL engine
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VQ_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vq_version_target target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endfunction()

# Path of `to` as seen from `from` (both below the install prefix, relative
# or absolute), for files that must stay valid wherever the tree is installed.
function(_vq_relative_to_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(vq_install_library target)
  cmake_parse_arguments(ARG "" "PKGCONFIG_DESCRIPTION" "HEADERS" ${ARGN})
  vq_version_target(${target})

  # Consumers see the installed include folder, the build sees the source one.
  get_target_property(_inc ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(_build_inc "")
  foreach(_dir IN LISTS _inc)
    if(NOT _dir MATCHES "^\\$<")
      list(APPEND _build_inc "$<BUILD_INTERFACE:${_dir}>")
    else()
      list(APPEND _build_inc "${_dir}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    ${_build_inc} "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

  install(TARGETS ${target} EXPORT ${target}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT development COMPONENT library
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
  if(ARG_HEADERS)
    install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endif()

  # CMake package: find_package(<target>) gives the imported target <target>::<target>.
  set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(EXPORT ${target}Targets NAMESPACE ${target}:: DESTINATION ${_cmake_dir} COMPONENT development)
  set(VQ_PACKAGE_TARGET ${target})
  configure_package_config_file(${VQ_CMAKE_DIR}/vq_package_config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
    INSTALL_DESTINATION ${_cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
    DESTINATION ${_cmake_dir} COMPONENT development)

  # pkg-config: the prefix is found from the .pc file's own place, so the
  # tree may be installed with --prefix or DESTDIR anywhere.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    set(_up "\${pcfiledir}/..")
    string(REPLACE "/" ";" _parts "${CMAKE_INSTALL_LIBDIR}")
    foreach(_p IN LISTS _parts)
      string(APPEND _up "/..")
    endforeach()
    set(VQ_PC_PREFIX "${_up}")
  endif()
  _vq_relative_to_prefix(VQ_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  _vq_relative_to_prefix(VQ_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VQ_PC_NAME ${target})
  set(VQ_PC_DESCRIPTION "${ARG_PKGCONFIG_DESCRIPTION}")
  configure_file(${VQ_CMAKE_DIR}/vq_library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

function(vq_install_module target)
  cmake_parse_arguments(ARG "" "SUBDIR;COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    message(FATAL_ERROR "vq_install_module(${target}): COMPONENT is required")
  endif()
  vq_version_target(${target})
  if(ARG_SUBDIR)
    set(_dest ${CMAKE_INSTALL_LIBDIR}/${ARG_SUBDIR})
  else()
    set(_dest ${CMAKE_INSTALL_LIBDIR})
  endif()
  # Hosts load a plug-in by path from anywhere below the prefix: it finds the
  # installed library next to it, not only in the system's folders.
  if(NOT IS_ABSOLUTE "${_dest}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH _to_libdir "/${_dest}" "/${CMAKE_INSTALL_LIBDIR}")
    string(REGEX REPLACE "/$" "" _to_libdir "${_to_libdir}")
    if(_to_libdir STREQUAL "")
      set(_to_libdir ".")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_to_libdir}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  endif()
  # The module's link name and soname links belong to it alone.
  install(TARGETS ${target} LIBRARY DESTINATION ${_dest} COMPONENT ${ARG_COMPONENT}
    NAMELINK_COMPONENT ${ARG_COMPONENT})
endfunction()

# vq_install_p11kit_module(target NAME n SUBDIR d COMPONENT c): the p11-kit module file
# <datadir>/p11-kit/modules/<n>.module naming the installed module by its
# full path (the prefix of the install, so `cmake --install --prefix` works),
# which p11-kit-proxy, GnuTLS and NSS-based programs read.
function(vq_install_p11kit_module target)
  cmake_parse_arguments(ARG "" "NAME;SUBDIR;COMPONENT" "" ${ARGN})
  set(_file "${CMAKE_INSTALL_DATADIR}/p11-kit/modules/${ARG_NAME}.module")
  install(CODE "
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
      set(_module \"${CMAKE_INSTALL_LIBDIR}/${ARG_SUBDIR}/$<TARGET_SONAME_FILE_NAME:${target}>\")
    else()
      set(_module \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${ARG_SUBDIR}/$<TARGET_SONAME_FILE_NAME:${target}>\")
    endif()
    set(_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_file}\")
    message(STATUS \"Installing: \${_out}\")
    file(WRITE \"\${_out}\" \"module: \${_module}\\n\")
    # Read by every user's p11-kit, whatever umask root installs under
    # (file(WRITE) follows it; install() copies its files 0644).
    file(CHMOD \"\${_out}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # Listed in install_manifest.txt with the files install() copies, as
    # they are (by the prefix, without DESTDIR), so that removing what it
    # lists leaves nothing behind.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${_file}\")
  " COMPONENT ${ARG_COMPONENT})
endfunction()
