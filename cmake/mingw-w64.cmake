# Cross-builds the Windows programs with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix)
# and runs what it builds under Wine (Debian: wine64).
# The environment's compilers and flags are not taken: a release is made of
# these alone.
foreach(variable CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    unset(ENV{${variable}})
endforeach()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
# LLVM's windres runs its preprocessor (clang) without a shell: GNU windres
# builds a shell command of the path, which a quote in it breaks.
find_program(CMAKE_RC_COMPILER NAMES llvm-windres llvm-windres-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
set(CMAKE_RC_FLAGS_INIT "--target=pe-x86-64 -I/usr/x86_64-w64-mingw32/include")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that the programs run on a Windows machine with no MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Quiet, without offering to install .NET or a browser engine, and in a Wine
# prefix of the build's own (the tests start one Wine server for it).
find_program(ENV_PROGRAM env REQUIRED)
# Debian's wine64 puts its loader outside the PATH; the wine package adds the launcher.
find_program(WINE_PROGRAM NAMES wine wine64 PATHS /usr/lib/wine REQUIRED)
set(RATELOK_WINE_ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
# Each test program through tests/support/wine-run, which tries again where
# Wine failed to start it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ENV_PROGRAM} ${RATELOK_WINE_ENVIRONMENT} /bin/sh
    ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run ${WINE_PROGRAM})
