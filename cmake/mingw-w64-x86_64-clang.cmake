# Cross-compiles for 64-bit Windows with Debian's clang-19 against the same
# mingw-w64 headers and libraries as cmake/mingw-w64-x86_64.cmake: GCC 12's
# libstdc++ of the "posix" threads flavour, winpthreads, the mingw-w64 CRT.
#   cmake -S . -B build-win-clang -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-clang.cmake
# clang finds that libstdc++ by itself, from /usr/lib/gcc/x86_64-w64-mingw32/;
# it links with lld (lld-19), which needs no GNU linker for the target.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

set(QEL_CLANG_VERSION 19 CACHE STRING "The clang of Debian's clang-N package to build with")
set(CMAKE_C_COMPILER clang-${QEL_CLANG_VERSION})
set(CMAKE_C_COMPILER_TARGET ${QEL_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER clang++-${QEL_CLANG_VERSION})
set(CMAKE_CXX_COMPILER_TARGET ${QEL_MINGW_TRIPLE})

# GCC for mingw-w64 keeps thread_local variables in emulated TLS, and so
# does the libstdc++ it built (std::call_once's __once_callable): clang,
# which would use native TLS there, has to follow to link with it.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls")
# GCC's "posix" flavour links winpthreads (std::thread's runtime) through
# its specs; clang does so when told -pthread.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pthread -fuse-ld=lld")
