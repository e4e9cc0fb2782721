# Cross-builds with Debian's cross compiler for `triplet` against Debian's
# own libraries for that architecture (libc6-dev:ARCH, libstdc++-12-dev:ARCH,
# installed after `dpkg --add-architecture ARCH`), the ones a security update
# of glibc reaches, rather than the cross toolchain's private copy in
# /usr/TRIPLET: their crt files, C library, GCC runtime and headers come first.
# The environment's compilers and flags are not taken: a release is made of
# these alone.
foreach(variable CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    unset(ENV{${variable}})
endforeach()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(gcc_libraries /usr/lib/gcc/${triplet}/${gcc_version})
foreach(needed ${gcc_libraries}/libstdc++.a /usr/lib/${triplet}/libc.a)
    if(NOT EXISTS ${needed})
        message(FATAL_ERROR "${needed} is missing: dpkg --add-architecture, then install libc6-dev and "
                            "libstdc++-${gcc_version}-dev for that architecture")
    endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -B${gcc_libraries}/ -B/usr/lib/${triplet}/")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES /usr/include/c++/${gcc_version} /usr/include/${triplet}/c++/${gcc_version}
                                           /usr/include/${triplet} /usr/include)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${gcc_libraries}/ -B/usr/lib/${triplet}/ -L${gcc_libraries} -L/usr/lib/${triplet}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
