# Shared by the 32-bit MIPS toolchain files: Debian's cross compiler for CWMP_CROSS_TRIPLET, its C library
# in /usr/<triplet>, OpenSSL for the target from a private folder (scripts/cross fills it), and qemu-user
# to run what the build made. Set CWMP_CROSS_TRIPLET before including this file.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER ${CWMP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CWMP_CROSS_TRIPLET}-g++)

# The target's OpenSSL: <prefix>/include/openssl and <prefix>/lib/lib{ssl,crypto}. Toolchain files are read
# again by every try_compile, where only the environment and the listed platform variables survive: so the
# prefix is taken from the environment or the default folder of scripts/cross.
if(NOT CWMP_CROSS_OPENSSL)
  if(DEFINED ENV{CWMP_CROSS_OPENSSL})
    set(CWMP_CROSS_OPENSSL $ENV{CWMP_CROSS_OPENSSL})
  elseif(DEFINED ENV{CWMP_CROSS_CACHE})
    set(CWMP_CROSS_OPENSSL $ENV{CWMP_CROSS_CACHE}/${CWMP_CROSS_TRIPLET}/openssl)
  else()
    set(CWMP_CROSS_OPENSSL $ENV{HOME}/.cache/cwmp-cross/${CWMP_CROSS_TRIPLET}/openssl)
  endif()
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CWMP_CROSS_OPENSSL)

# Look for libraries and headers in the target's folders only: else find_package(OpenSSL) takes the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${CWMP_CROSS_TRIPLET} ${CWMP_CROSS_OPENSSL})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${CWMP_CROSS_OPENSSL})
# pkg-config, which FindOpenSSL asks first, must not answer with the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${CWMP_CROSS_OPENSSL}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user runs the tests (gtest discovery too); -L: the C library and loader that match the cross
# compiler's, rather than the host's.
find_program(CWMP_QEMU qemu-${CWMP_CROSS_QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CWMP_QEMU} -L /usr/${CWMP_CROSS_TRIPLET})
