# 32-bit big-endian MIPS, Debian's g++-mips-linux-gnu; OpenSSL static (scripts/cross builds it). See
# docs/cross.md.
set(CWMP_CROSS_TRIPLET mips-linux-gnu)
set(CWMP_CROSS_QEMU_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
set(OPENSSL_USE_STATIC_LIBS TRUE)
