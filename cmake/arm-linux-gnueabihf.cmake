# Cross-builds memramp for 32-bit Arm Linux (Armv7, hardware floating point)
# with Debian's cross compiler (g++-arm-linux-gnueabihf) and its C library
# (libc6-dev-armhf-cross).
set(MEMRAMP_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(MEMRAMP_DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
