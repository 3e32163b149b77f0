# Makes the header-only libraries installed for the build machine visible to
# the cross compiler without adding the host's include directory itself (its
# C library headers would shadow mingw-w64's): each library's directory is
# linked into a private include directory.
set(QEL_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the host's fmt and nlohmann headers are")
set(QEL_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")

function(qel_stage_host_headers name)
  file(MAKE_DIRECTORY "${QEL_HOST_HEADERS}")
  if(NOT EXISTS "${QEL_HOST_INCLUDE_DIR}/${name}")
    message(FATAL_ERROR "${QEL_HOST_INCLUDE_DIR}/${name} is missing: install the Debian package that ships it")
  endif()
  if(NOT EXISTS "${QEL_HOST_HEADERS}/${name}")
    file(CREATE_LINK "${QEL_HOST_INCLUDE_DIR}/${name}" "${QEL_HOST_HEADERS}/${name}" SYMBOLIC)
  endif()
endfunction()
