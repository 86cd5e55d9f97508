# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, for C++ threads).
# The dependency prefix comes from THORNMERE_WIN_PREFIX (cache or environment variable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

if(NOT THORNMERE_WIN_PREFIX AND DEFINED ENV{THORNMERE_WIN_PREFIX})
    set(THORNMERE_WIN_PREFIX "$ENV{THORNMERE_WIN_PREFIX}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES THORNMERE_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${THORNMERE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
