# Cross-builds memramp for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and its C library (libc6-dev-arm64-cross).
set(MEMRAMP_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MEMRAMP_DEBIAN_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
