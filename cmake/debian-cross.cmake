# What every cross build of memramp shares: Debian's cross compiler for the
# triplet that the architecture's toolchain file names, and that
# compiler's own C library (libc6-dev-ARCH-cross), found under /usr/TRIPLET.
# The architecture's file sets MEMRAMP_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR
# and MEMRAMP_DEBIAN_ARCHITECTURE, then includes this one.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${MEMRAMP_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${MEMRAMP_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
