# {fmt} for the cross build: header-only, from the host's headers.
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET fmt::fmt)
  qel_stage_host_headers(fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QEL_HOST_HEADERS}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
set(fmt_FOUND TRUE)
