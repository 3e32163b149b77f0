# The library is built floor by floor.  Each floor under src/common is an
# OBJECT library that sees its own headers and those of the floors it names
# below it, and nothing else: each floor gets an include directory of its own
# in the build tree holding a link to its folder only, so an include that
# points up a floor does not compile.  The public headers (include/qel) are
# seen by every floor; they include nothing of the library's internals.
#
#   platform <- types <- git <- owlery <- sync <- tracked
#
# qel_add_floor(NAME [BELOW floor...])
function(qel_add_floor name)
  cmake_parse_arguments(PARSE_ARGV 1 FLOOR "" "" "BELOW")
  set(folder ${PROJECT_SOURCE_DIR}/src/common/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()

  set(view ${PROJECT_BINARY_DIR}/floors/${name})
  file(MAKE_DIRECTORY ${view}/common)
  if(NOT EXISTS ${view}/common/${name})
    file(CREATE_LINK ${folder} ${view}/common/${name} SYMBOLIC)
  endif()

  add_library(qel_${name} OBJECT ${sources})
  target_include_directories(qel_${name} PUBLIC
    $<BUILD_INTERFACE:${view}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_features(qel_${name} PUBLIC cxx_std_23)
  list(TRANSFORM FLOOR_BELOW PREPEND qel_)
  target_link_libraries(qel_${name}
    PUBLIC ${FLOOR_BELOW} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
    PRIVATE qel_warnings)
endfunction()

qel_add_floor(platform)
qel_add_floor(types BELOW platform)
qel_add_floor(git BELOW platform)
qel_add_floor(owlery BELOW platform types git)
qel_add_floor(sync BELOW platform types git owlery)
qel_add_floor(tracked BELOW platform types git owlery sync)
set(QEL_FLOORS platform types git owlery sync tracked)
