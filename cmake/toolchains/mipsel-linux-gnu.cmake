# 32-bit little-endian MIPS (mipsel), Debian's g++-mipsel-linux-gnu. See docs/cross.md.
set(CWMP_CROSS_TRIPLET mipsel-linux-gnu)
set(CWMP_CROSS_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
