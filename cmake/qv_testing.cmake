# qv_test_target(<target>): <target> is built with qv_tests (made by tests/CMakeLists.txt), the
# target that holds what the tests of a build need and nothing else.
function(qv_test_target target)
  add_dependencies(qv_tests ${target})
endfunction()

# qv_test_pch_target(<target> LIBS ... HEADERS ...): the headers most tests include, compiled
# once per build instead of once per test source. GoogleTest's and the standard library's headers
# cost more to parse than most test files; a test reuses the set only where its compile flags
# match (the same libraries and -O0, hence an executable linked as the tests are).
function(qv_test_pch_target target)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp
       CONTENT "// Compiles the precompiled headers of the tests.\n")
  add_executable(${target} ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  target_compile_options(${target} PRIVATE -O0)
  target_precompile_headers(${target} PRIVATE ${P_HEADERS})
endfunction()

# qv_add_gtest(<name> SOURCES ... [LIBS ...] [LABEL <label>] [THREADS] [UMOCKDEV] [QT] [ENV ...])
#   THREADS   the test is also built and run in the TSan build (which builds only these)
#   UMOCKDEV  the test runs under umockdev-wrapper and gets the label "umockdev" unless LABEL
#             names another
#   QT        a window test: a QApplication around GoogleTest (instead of qv_test_main) and the
#             window aids of tests/support/ui; runs offscreen
#   ENV       NAME=value pairs for the test process
# Each test carries one label (multi-valued properties do not survive test discovery); the
# environment travels through the launcher for the same reason.
function(qv_add_gtest name)
  cmake_parse_arguments(T "THREADS;UMOCKDEV;QT" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  if(QV_SANITIZE STREQUAL "thread" AND NOT T_THREADS)
    return()
  endif()
  set(main qv_test_main)
  if(T_QT)
    set(main qv_ui_test_support qv_qt_test_main)
    # First, so that a test's own platform setting (a screen configuration) wins.
    list(PREPEND T_ENV QT_QPA_PLATFORM=offscreen)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_test_support GTest::gtest GTest::gmock ${main})
  # The test code itself is compiled unoptimised in every build: that halves the compile time of
  # the tests, while the libraries under test keep the build's own level.
  target_compile_options(${name} PRIVATE -O0)
  # Qt's targets add definitions of their own, so tests that see Qt take the other header set.
  if(T_QT OR "qv_ui" IN_LIST T_LIBS)
    target_precompile_headers(${name} REUSE_FROM qv_qt_test_pch)
  else()
    target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  endif()
  qv_test_target(${name})

  set(label unit)
  if(T_LABEL)
    set(label ${T_LABEL})
  endif()
  set(env ${T_ENV})
  if(QV_SANITIZE STREQUAL "address")
    list(APPEND env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
                    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  elseif(QV_SANITIZE STREQUAL "thread")
    set(suppressions ${PROJECT_SOURCE_DIR}/tests/tsan.supp)
    if(T_UMOCKDEV)
      # The common entries and those of umockdev's preload (made by tests/CMakeLists.txt).
      set(suppressions ${PROJECT_BINARY_DIR}/tests/tsan_umockdev.supp)
    endif()
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${suppressions}")
  endif()
  set(launcher "")
  if(env)
    set(launcher /usr/bin/env ${env})
  endif()
  if(T_UMOCKDEV)
    if(NOT T_LABEL)
      set(label umockdev)
    endif()
    find_program(QV_UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
    list(APPEND launcher ${QV_UMOCKDEV_WRAPPER})
  endif()
  if(launcher)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
