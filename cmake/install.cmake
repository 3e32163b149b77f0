# What `cmake --install` puts under the prefix:
#   lib/libqel_common.a                     the library
#   include/qel/*.hpp                       the public headers ("qel/store.hpp" with -I<prefix>/include)
#   include/qel.hpp                         the umbrella header, which includes them all
#   lib/cmake/qel/                          find_package(qel CONFIG): qel::common, version file
#   lib/pkgconfig/qel.pc                    pkg-config --cflags --libs qel
#   bin/qel                                 the command (when built)
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)

install(TARGETS qel_common EXPORT qelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only the public API: the internal headers under src/ are not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qel/
  DESTINATION ${QEL_INSTALL_INCLUDEDIR}/qel
  FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_SOURCE_DIR}/include/qel.hpp DESTINATION ${QEL_INSTALL_INCLUDEDIR})
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR} FILE qelTargets.cmake)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qelConfig.cmake
  INSTALL_DESTINATION ${QEL_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelConfig.cmake ${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that an install with
# `cmake --install --prefix` elsewhere is right without a new configure.
file(RELATIVE_PATH QEL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QEL_PC_TO_PREFIX "${QEL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel.pc.in ${PROJECT_BINARY_DIR}/qel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET qel)
  install(TARGETS qel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
