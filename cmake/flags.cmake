# SPDX-License-Identifier: MIT
# Compiler and linker settings of the product code, per build kind.

# Product code: no exceptions, no RTTI, no C++ library at run time.
set(QUELMAR_PRODUCT_FLAGS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables
    -Wall -Wextra -Werror=unused-result -Werror=return-type)

if(QUELMAR_TARGET_ARMHF)
    # The device: ARMv7-A, hard-float, Thumb-2, optimised for size, unused
    # sections dropped; our own entry binds the C library's baseline symbols.
    set(QUELMAR_ARCH_FLAGS -march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard)
    list(APPEND QUELMAR_PRODUCT_FLAGS ${QUELMAR_ARCH_FLAGS}
        -Os -fno-pie -fno-unwind-tables -fno-stack-protector
        -ffunction-sections -fdata-sections -fno-ident)
    # No RELRO: it would cover .dynamic alone (lazy binding keeps the GOT
    # writable) and pads the file to a page boundary in front of it. No
    # spare entries in .dynamic: nothing edits the program after the link
    # (ld reserves five for prelinking tools). A common page size of 4
    # bytes: with a large .bss the linker would otherwise start the data
    # segment on a page boundary of the file to save a page of memory,
    # padding the file by up to 4 KiB. No -s:
    # the link keeps its symbols in quelmar.unstripped, and the post-link
    # step (CMakeLists.txt) writes the loaded part alone as quelmar.
    set(QUELMAR_LINK_FLAGS ${QUELMAR_ARCH_FLAGS} -no-pie
        -nostartfiles -nodefaultlibs
        -Wl,--gc-sections -Wl,--as-needed -Wl,--build-id=none
        -Wl,-z,noexecstack -Wl,-z,norelro -Wl,-z,common-page-size=4 -Wl,--spare-dynamic-tags=0)
    # libgcc only for what the compiler may call beyond divide_armhf.S.
    set(QUELMAR_LINK_LIBS c gcc)
    set(QUELMAR_PLATFORM_SOURCES extractor/platform_armhf.cpp extractor/divide_armhf.S)
else()
    set(QUELMAR_LINK_FLAGS)
    set(QUELMAR_LINK_LIBS)
    set(QUELMAR_PLATFORM_SOURCES extractor/platform_host.cpp)
endif()

if(QUELMAR_SANITIZE)
    set(QUELMAR_SANITIZER_FLAGS
        -fsanitize=address,undefined -fno-sanitize=vptr
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    list(APPEND QUELMAR_PRODUCT_FLAGS ${QUELMAR_SANITIZER_FLAGS})
    list(APPEND QUELMAR_LINK_FLAGS ${QUELMAR_SANITIZER_FLAGS})
endif()
