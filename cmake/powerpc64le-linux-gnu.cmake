# Cross-builds memramp for little-endian 64-bit POWER Linux with Debian's
# cross compiler (g++-powerpc64le-linux-gnu) and its C library
# (libc6-dev-ppc64el-cross).
set(MEMRAMP_CROSS_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(MEMRAMP_DEBIAN_ARCHITECTURE ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
