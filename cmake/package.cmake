# CPack: a ZIP of what `cmake --install` puts under the prefix, with one
# top directory named after the package (qel-0.1.0-windows-x86_64/bin/qel.exe,
# include/qel/..., lib/libqel_common.a, lib/cmake/qel/...).  Only built, by
# `make package-windows` from build-win; nothing publishes it.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR qel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent files kept in git: the qel command and the C++ library")
if(WIN32)
  set(QEL_PACKAGE_SYSTEM windows-x86_64)
else()
  set(QEL_PACKAGE_SYSTEM ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME qel-${PROJECT_VERSION}-${QEL_PACKAGE_SYSTEM})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Only what the install rules name: the tests and their helpers are not in it.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
