# Cross-builds memramp with Debian's cross compiler for the architecture
# MEMRAMP_DEBIAN_ARCHITECTURE names (g++-TRIPLET) and that compiler's own C
# library (libc6-dev-ARCH-cross), found under /usr/TRIPLET; the triplet and
# the processor come from the registry of architectures.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DMEMRAMP_DEBIAN_ARCHITECTURE=arm64 ...
if(NOT MEMRAMP_DEBIAN_ARCHITECTURE)
    message(FATAL_ERROR "debian-cross.cmake: set MEMRAMP_DEBIAN_ARCHITECTURE to one of cmake/architectures.tsv")
endif()
# The try_compile projects read this file again, and need the architecture too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEMRAMP_DEBIAN_ARCHITECTURE)

include(${CMAKE_CURRENT_LIST_DIR}/tsv.cmake)
memramp_tsv_column(${CMAKE_CURRENT_LIST_DIR}/architectures.tsv arch memramp_archs)
memramp_tsv_column(${CMAKE_CURRENT_LIST_DIR}/architectures.tsv triplet memramp_triplets)
memramp_tsv_column(${CMAKE_CURRENT_LIST_DIR}/architectures.tsv processor memramp_processors)
foreach(arch triplet processor IN ZIP_LISTS memramp_archs memramp_triplets memramp_processors)
    if(arch STREQUAL MEMRAMP_DEBIAN_ARCHITECTURE)
        set(MEMRAMP_CROSS_TRIPLET ${triplet})
        set(CMAKE_SYSTEM_PROCESSOR ${processor})
    endif()
endforeach()
if(NOT MEMRAMP_CROSS_TRIPLET)
    message(FATAL_ERROR "debian-cross.cmake: cmake/architectures.tsv has no architecture ${MEMRAMP_DEBIAN_ARCHITECTURE}")
endif()

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${MEMRAMP_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${MEMRAMP_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
