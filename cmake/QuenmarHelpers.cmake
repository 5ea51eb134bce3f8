# SPDX-License-Identifier: MIT
# Adds PARENT/<child> for every child that has a CMakeLists.txt. Without explicit
# children, every folder under PARENT is taken in alphabetical order.
function(quenmar_add_subdirs parent)
  set(children ${ARGN})
  if(NOT children)
    file(GLOB entries RELATIVE ${CMAKE_SOURCE_DIR}/${parent} ${CMAKE_SOURCE_DIR}/${parent}/*)
    list(SORT entries)
    set(children ${entries})
  endif()
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      add_subdirectory(${parent}/${child})
    endif()
  endforeach()
endfunction()

# quenmar_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS l...] [TIMEOUT s]
#                  [SERIAL gtest-pattern])
# SERIAL names the cases that drive an outside program with short time-outs of its own; they run
# alone (RUN_SERIAL) so a loaded machine cannot make them fail.
# One GoogleTest executable with the shared test support (tests/support), registered with CTest
# test by test (in a cross build, program by program). Qt tests run on the offscreen platform so
# no display is needed.
function(quenmar_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;SERIAL" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quenmar::test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # The ThreadSanitizer build only needs the tests that run there.
  if("tsan" IN_LIST T_LABELS)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each program runs once, all its cases in one process, under the emulator (wine):
    # starting the emulator for every case would cost more than the cases themselves.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ${props})
  elseif(T_SERIAL)
    gtest_discover_tests(${T_NAME}
      TEST_PREFIX "${T_NAME}."
      TEST_FILTER "-${T_SERIAL}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
    gtest_discover_tests(${T_NAME}
      TEST_PREFIX "${T_NAME}."
      TEST_FILTER "${T_SERIAL}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${T_NAME}
      TEST_PREFIX "${T_NAME}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endif()
endfunction()
