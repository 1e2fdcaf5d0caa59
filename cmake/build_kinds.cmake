# Compiler flags of the three builds.

set(TOVAK_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

if(TOVAK_BUILD STREQUAL "target")
  set(TOVAK_TARGET ON)
  # Classic-road baseline: ARMv4 in ARM state, so the image runs on the oldest cores the cache method table
  # serves (SA-110/SA-1100 have no BX). Code that needs newer instructions says so with its own .arch
  # directive (cache methods, the HYP stub) or its own -march (the UEFI stub, which calls Thumb firmware).
  set(TOVAK_ARCH_FLAGS -marm -march=armv4 -mfloat-abi=soft)
  set(TOVAK_UEFI_ARCH_FLAGS -marm -march=armv7-a -mfloat-abi=soft)
  set(TOVAK_COMMON_FLAGS
    -ffreestanding -nostdlib -fno-builtin -fno-common
    -fpic -fvisibility=hidden -fno-plt -fno-jump-tables
    -mno-unaligned-access -fno-short-enums
    -ffunction-sections -fdata-sections
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -Os -g)
  set(TOVAK_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
  add_compile_options(${TOVAK_ARCH_FLAGS} ${TOVAK_COMMON_FLAGS} ${TOVAK_WARNINGS}
    "$<$<COMPILE_LANGUAGE:CXX>:${TOVAK_CXX_FLAGS}>")
  add_compile_definitions(TOVAK_TARGET=1)
elseif(TOVAK_BUILD STREQUAL "host")
  set(TOVAK_HOST ON)
  # 32-bit x86, so that pointers and UINTN are 4 bytes as in the 32-bit ARM binding.
  set(TOVAK_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-m32 -g -O1 ${TOVAK_SANITIZE} ${TOVAK_WARNINGS})
  add_link_options(-m32 ${TOVAK_SANITIZE})
  add_compile_definitions(TOVAK_HOST=1)
elseif(TOVAK_BUILD STREQUAL "native")
  set(TOVAK_NATIVE ON)
  add_compile_options(-O2 -g ${TOVAK_WARNINGS})
  add_compile_definitions(TOVAK_HOST=1 TOVAK_NATIVE=1)
else()
  message(FATAL_ERROR "TOVAK_BUILD must be target, host or native, not '${TOVAK_BUILD}'")
endif()
