# tovak_portable_library(NAME DIR): a static library of the portable C++ in DIR (every *.cpp that does not end
# in _arm.cpp). In the target build it also takes DIR's ARM-only sources: *.S and *_arm.cpp.
# Files are found by glob so that adding a file to a home needs no edit of a shared list.
function(tovak_portable_library name dir)
  file(GLOB portable CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER portable EXCLUDE REGEX "_arm\\.cpp$")
  set(sources ${portable})
  if(TOVAK_TARGET)
    file(GLOB arm_only CONFIGURE_DEPENDS ${dir}/*.S ${dir}/*_arm.cpp)
    list(APPEND sources ${arm_only})
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# tovak_host_test(NAME LABEL SOURCES... [LIBS lib...] [PREFIX text]): a GoogleTest binary of the host build under
# a CTest label; PREFIX goes before each of its test names (for a second binary of the same tests). A test that
# runs for more than two minutes (the longest takes about ten seconds) has hung: it fails.
function(tovak_host_test name label)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/host)
  gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}" PROPERTIES LABELS ${label} TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endfunction()

# TOVAK_KERNEL_SIZE_LIMIT: KERNEL_SIZE_LIMIT of image/boot_image_format.h, the largest decoded kernel, for the
# builds and tests that need the number; a change of the header configures anew.
file(STRINGS ${CMAKE_SOURCE_DIR}/image/boot_image_format.h size_limit_line REGEX "^#define KERNEL_SIZE_LIMIT [0-9]+")
string(REGEX REPLACE "^#define KERNEL_SIZE_LIMIT ([0-9]+).*" "\\1" TOVAK_KERNEL_SIZE_LIMIT "${size_limit_line}")
if(NOT TOVAK_KERNEL_SIZE_LIMIT MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no KERNEL_SIZE_LIMIT in image/boot_image_format.h")
endif()
unset(size_limit_line)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/image/boot_image_format.h)
