# Installs a build of qel into a temporary prefix, builds tests/consumer
# against it with find_package (and once more with pkg-config), runs it in a
# private home and checks its commit with plain git.  Everything it makes is
# under WORK_DIR, inside the build directory.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DCONFIG=...]
#         [-DCXX_COMPILER=...] -P install_and_consume.cmake
foreach(required BUILD_DIR WORK_DIR CONSUMER_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer-build")
set(home "${WORK_DIR}/home")

set(config_args "")
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
run_step("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config_args})

foreach(installed include/qel.hpp lib/cmake/qel/qelConfig.cmake lib/cmake/qel/qelConfigVersion.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(EXISTS "${prefix}/include/common")
  message(FATAL_ERROR "headers installed under a bare include/common")
endif()
# Only the public API is installed: the umbrella header and include/qel.
get_filename_component(source_dir "${CONSUMER_DIR}/../.." ABSOLUTE)
file(GLOB expected_headers RELATIVE "${source_dir}/include" "${source_dir}/include/qel.hpp"
  "${source_dir}/include/qel/*.hpp")
file(GLOB_RECURSE installed_headers RELATIVE "${prefix}/include" "${prefix}/include/*")
list(SORT expected_headers)
list(SORT installed_headers)
if(NOT installed_headers STREQUAL expected_headers)
  message(FATAL_ERROR "installed headers are not the public API:\n  installed: ${installed_headers}\n  expected: ${expected_headers}")
endif()

set(compiler_args "")
if(CXX_COMPILER)
  set(compiler_args "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
run_step("configure the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${consumer_build}"
  "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_BUILD_TYPE=Debug ${compiler_args}
  # Only the prefix: no package registry, so a stray registration cannot stand in.
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("build the consumer" "${CMAKE_COMMAND}" --build "${consumer_build}")

set(ENV{QEL_HOME} "${home}")
run_step("run the consumer" "${consumer_build}/qel_consumer")
string(STRIP "${step_output}" worktree)
run_step("read the commit" git -C "${worktree}" log -1 --format=%s%n%an)
if(NOT step_output STREQUAL "consumer commit\nqel-bootstrap\n")
  message(FATAL_ERROR "unexpected commit in ${worktree}:\n${step_output}")
endif()
run_step("read the committed file" git -C "${worktree}" show HEAD:notes.md)
if(NOT step_output STREQUAL "written by the consumer\n")
  message(FATAL_ERROR "unexpected notes.md:\n${step_output}")
endif()

# The pkg-config file: flags that compile and link the same program.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG AND CXX_COMPILER)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
  run_step("pkg-config" "${PKG_CONFIG}" --cflags --libs qel)
  separate_arguments(flags UNIX_COMMAND "${step_output}")
  run_step("build the consumer with pkg-config" "${CXX_COMPILER}" -std=c++23 "${CONSUMER_DIR}/main.cpp" ${flags}
    -o "${WORK_DIR}/qel_consumer_pc")
  set(ENV{QEL_HOME} "${home}-pc")
  run_step("run the pkg-config consumer" "${WORK_DIR}/qel_consumer_pc")
endif()
message(STATUS "installed package used by find_package and pkg-config: ${prefix}")
