# Cross-builds the Linux programs for 32-bit ARM with hardware floating point
# (any Raspberry Pi but the first and the Zero with a 32-bit system) with
# Debian's g++-arm-linux-gnueabihf and libraries for armhf. They are linked
# statically, so that qemu-user runs them here.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
