# Cross-builds memramp for IBM Z Linux with Debian's cross compiler
# (g++-s390x-linux-gnu) and its C library (libc6-dev-s390x-cross).
set(MEMRAMP_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(MEMRAMP_DEBIAN_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
