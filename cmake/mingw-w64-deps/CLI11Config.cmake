# CLI11 for the cross build: header-only, from the host's headers.
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET CLI11::CLI11)
  qel_stage_host_headers(CLI)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${QEL_HOST_HEADERS}")
endif()
set(CLI11_FOUND TRUE)
