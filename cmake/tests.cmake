# SPDX-License-Identifier: MIT
# Tests: GoogleTest unit tests of the host code (under the sanitizers when
# they are on), end-to-end runs of the host and the device binary, the
# device binary's link properties, the device binary on a 3.4 kernel, the
# fixture writer and the knob driver.
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GoogleTest)

file(GLOB QUELMAR_UNIT_TEST_SOURCES CONFIGURE_DEPENDS tests/unit/*_test.cpp)
if(QUELMAR_UNIT_TEST_SOURCES)
    # The host platform binding too: the writer's tests run on this machine.
    add_executable(unit_tests ${QUELMAR_UNIT_TEST_SOURCES} tests/unit/test_support.cpp
        extractor/platform_host.cpp)
    target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_options(unit_tests PRIVATE ${QUELMAR_SANITIZER_FLAGS} -Wall -Wextra)
    target_link_options(unit_tests PRIVATE ${QUELMAR_SANITIZER_FLAGS})
    target_link_libraries(unit_tests PRIVATE quelmar_core GTest::gtest GTest::gtest_main)
    gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
endif()

# End-to-end tests: every module under tests/e2e runs against both binaries.
set(QUELMAR_QEMU_RUNNER "qemu-arm -L /usr/arm-linux-gnueabihf")
file(GLOB QUELMAR_E2E_MODULES CONFIGURE_DEPENDS tests/e2e/test_*.py)
foreach(module_path ${QUELMAR_E2E_MODULES})
    get_filename_component(module ${module_path} NAME_WE)
    add_test(NAME e2e_host_${module}
        COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_host_${module} PROPERTIES LABELS "e2e;host"
        ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tools;QUELMAR_BINARY=$<TARGET_FILE:quelmar>;QUELMAR_RUNNER=;QUELMAR_KIND=host")
    add_test(NAME e2e_armhf_${module}
        COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_armhf_${module} PROPERTIES LABELS "e2e;armhf"
        ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tools;QUELMAR_BINARY=${QUELMAR_ARMHF_BINARY};QUELMAR_RUNNER=${QUELMAR_QEMU_RUNNER};QUELMAR_KIND=armhf")
endforeach()

# The device build without the LZMA loop's Thumb-2 steps (the C twins in
# their place): the suites that decode LZMA, LZMA2 and the filters.
set(QUELMAR_ARMHF_NOASM_BINARY "${CMAKE_SOURCE_DIR}/build/armhf-noasm/quelmar" CACHE FILEPATH
    "Device binary built with QUELMAR_LZMA_ASM=OFF, which the LZMA end-to-end tests also run")
foreach(module test_lzma test_branch test_damage)
    add_test(NAME e2e_armhf_noasm_${module}
        COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_armhf_noasm_${module} PROPERTIES LABELS "e2e;armhf"
        ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tools;QUELMAR_BINARY=${QUELMAR_ARMHF_NOASM_BINARY};QUELMAR_RUNNER=${QUELMAR_QEMU_RUNNER};QUELMAR_KIND=armhf")
endforeach()

add_test(NAME armhf_link_properties
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/link_properties.py
        ${QUELMAR_ARMHF_BINARY} $<TARGET_FILE:quelmar>)
set_tests_properties(armhf_link_properties PROPERTIES LABELS armhf)

get_filename_component(QUELMAR_ARMHF_DIR ${QUELMAR_ARMHF_BINARY} DIRECTORY)
separate_arguments(QUELMAR_QEMU_COMMAND UNIX_COMMAND ${QUELMAR_QEMU_RUNNER})
add_test(NAME armhf_lzma_steps COMMAND ${QUELMAR_QEMU_COMMAND} ${QUELMAR_ARMHF_DIR}/lzma_step_check)
set_tests_properties(armhf_lzma_steps PROPERTIES LABELS armhf)
add_test(NAME armhf_divide COMMAND ${QUELMAR_QEMU_COMMAND} ${QUELMAR_ARMHF_DIR}/divide_check)
set_tests_properties(armhf_divide PROPERTIES LABELS armhf)
foreach(cpu_path cortex-a7:neon cortex-a8:neon cortex-r5f:word)
    string(REPLACE ":" ";" cpu_path ${cpu_path})
    list(GET cpu_path 0 cpu)
    list(GET cpu_path 1 path)
    add_test(NAME armhf_crc32_${cpu} COMMAND ${QUELMAR_QEMU_COMMAND} -cpu ${cpu} ${QUELMAR_ARMHF_DIR}/crc32_check ${path})
    set_tests_properties(armhf_crc32_${cpu} PROPERTIES LABELS armhf)
endforeach()

# The device binary on the device's own kernel, 3.4.112, under
# qemu-system-arm, from the shared folder beside the repository.
cmake_path(SET QUELMAR_KERNELS_DIR NORMALIZE ${CMAKE_SOURCE_DIR}/../shared/kernels)
add_test(NAME armhf_linux34_guest
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/linux34/quelmar_guest_test.py
        ${QUELMAR_ARMHF_BINARY} ${QUELMAR_KERNELS_DIR} ${CMAKE_BINARY_DIR}/linux34_guest)
set_tests_properties(armhf_linux34_guest PROPERTIES LABELS "armhf;kernel" TIMEOUT 300)

# Power cuts on the same kernel with an SD card (ext4 and ext3): 20 of
# them, six guests at a time.
add_test(NAME armhf_linux34_powercut
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/linux34/powercut_test.py
        --cuts 20 --jobs 6 ${QUELMAR_ARMHF_BINARY} ${QUELMAR_KERNELS_DIR}
        ${CMAKE_BINARY_DIR}/linux34_powercut)
set_tests_properties(armhf_linux34_powercut PROPERTIES LABELS "armhf;kernel" TIMEOUT 600
    PROCESSORS 6)

# tools/quelmar-update under the guest's busybox sh on the SD card: its
# steps one by one, then 8 power cuts during updates and switches.
add_test(NAME armhf_linux34_update
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/linux34/update_test.py
        --cuts 8 --jobs 4 ${QUELMAR_ARMHF_BINARY} ${QUELMAR_KERNELS_DIR}
        ${CMAKE_BINARY_DIR}/linux34_update)
set_tests_properties(armhf_linux34_update PROPERTIES LABELS "armhf;kernel" TIMEOUT 600
    PROCESSORS 4)

# A failing card on the same kernel (the wfail module fails chosen writes
# with EIO): each run of the test once, those with faults at random
# three times, six guests at a time.
add_test(NAME armhf_linux34_failcard
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/linux34/failcard_test.py
        --runs update,update48,fresh,late,late48,latefresh,updatemeta,journal,jfresh,random,randfresh,random,randfresh,random,randfresh
        --jobs 6 ${QUELMAR_ARMHF_BINARY} ${QUELMAR_KERNELS_DIR}
        ${CMAKE_BINARY_DIR}/linux34_failcard)
set_tests_properties(armhf_linux34_failcard PROPERTIES LABELS "armhf;kernel" TIMEOUT 600
    PROCESSORS 6)

if(EXISTS ${CMAKE_SOURCE_DIR}/tools/tests)
    add_test(NAME fixture_writer
        COMMAND ${Python3_EXECUTABLE} -m unittest discover -v -s ${CMAKE_SOURCE_DIR}/tools/tests
            -t ${CMAKE_SOURCE_DIR}/tools)
    set_tests_properties(fixture_writer PROPERTIES LABELS tools)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/drivers/knob/test/CMakeLists.txt)
    add_subdirectory(drivers/knob/test)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/faults/CMakeLists.txt)
    add_subdirectory(tests/faults)
    # quelmar-pack's RAM figure against what runs of the fault build hold.
    add_test(NAME pack_ram_figure
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ram_figure.py -v)
    set_tests_properties(pack_ram_figure PROPERTIES LABELS "tools;faults"
        ENVIRONMENT "QUELMAR_FAULT_BINARY=$<TARGET_FILE:quelmar_faults>")
endif()

# The packer's address-space figure against the smallest ulimit -v under
# which installers run on the device's kernel.
add_test(NAME armhf_linux34_ram
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/linux34/pack_ram_test.py --check
        ${QUELMAR_ARMHF_BINARY} ${QUELMAR_KERNELS_DIR} ${CMAKE_BINARY_DIR}/linux34_ram)
set_tests_properties(armhf_linux34_ram PROPERTIES LABELS "armhf;kernel" TIMEOUT 600)

# make install into a scratch DESTDIR, and the installed packer at work;
# its builds in a directory of their own.
add_test(NAME install
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/install_test.py
        ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/install_build)
set_tests_properties(install PROPERTIES LABELS "install;armhf" TIMEOUT 900)

# Every file's licence: reuse lint, and an SPDX line in every source file.
add_test(NAME licensing
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/reuse_check.py ${CMAKE_SOURCE_DIR})
set_tests_properties(licensing PROPERTIES LABELS tools)
