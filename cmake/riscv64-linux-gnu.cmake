# Cross-builds memramp for 64-bit RISC-V Linux with Debian's cross compiler
# (g++-riscv64-linux-gnu) and its C library (libc6-dev-riscv64-cross).
set(MEMRAMP_CROSS_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MEMRAMP_DEBIAN_ARCHITECTURE riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
