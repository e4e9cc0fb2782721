# Cross-builds the Linux programs for 64-bit ARM (a Raspberry Pi 3 or later with
# a 64-bit system) with Debian's g++-aarch64-linux-gnu and libraries for arm64.
# They are linked statically, so that qemu-user runs them here.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
