# Cross-builds the DOS programs, RATELOK1.COM and the rest: 16-bit code for a
# 386 or later, made by clang (-m16, with the 32-bit headers of Debian's
# lib32stdc++-12-dev and libc6-dev-i386; g++-multilib would bring them too,
# but cannot be installed beside the ARM cross compilers) and linked by lld
# (Debian: lld) with cmake/dos.ld. Nothing of
# a C or C++ library is linked: src/runtime/dos.cpp holds what is needed.
# The programs fit in 9 KiB with these flags only: the environment's
# compilers and flags are not taken.
foreach(variable CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    unset(ENV{${variable}})
endforeach()
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(RATELOK_DOS ON)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -march=i386: without it, clang uses cmov, a Pentium Pro instruction.
# -mregparm=3: arguments in registers, as every function here is ours.
# Link-time optimization: a program of 9 KiB at most, with 32-bit operands.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -mregparm=3 -fno-exceptions -fno-rtti -fno-pic -fno-pie \
-fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics \
-ffunction-sections -fdata-sections -flto")
# Build it as MinSizeRel (-Os): other build types do not fit.
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "The DOS programs fit in 9 KiB only built for size")
# main is called only from the start-up code's assembly, which link-time
# optimization does not see. The linker script, cmake/dos.ld, is given with
# each program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -static -Wl,--gc-sections -Wl,--undefined=main")
# Archives of link-time-optimized objects need the LLVM archiver's index.
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(CMAKE_OBJCOPY NAMES objcopy llvm-objcopy REQUIRED)
