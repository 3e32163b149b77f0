# Cross-compiles for 64-bit Windows with Debian's mingw-w64, in its "posix"
# threads flavour (the "win32" one has no std::thread in GCC 12):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The dependencies are not installed for the target; scripts/test-windows
# shows how the header-only ones and GoogleTest's sources are brought in
# (cmake/mingw-w64-deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the C++ runtime and winpthread statically, so that the programs run on
# Windows or under Wine without DLLs copied next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Some optimisation even in Debug: at -O0, C++23 code emits its own copy of
# std::type_info::operator==, which then clashes with the static libstdc++.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-g -Og")
