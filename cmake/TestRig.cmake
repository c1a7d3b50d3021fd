# Test programs are Windows executables; CTest runs them through Wine with one
# persistent wineserver, started by the rig.start fixture and stopped by
# rig.stop. Test names begin with the tree's architecture (x86.it_connection).
#
# A tree configured alone runs its own rig in a prefix of its own. A tree of
# the two-architecture suite (tests/suite, what make test runs) is given
# TEV_SUITE_DIR: the suite then starts the one rig and packs the one kit that
# the tests of both trees share, in TEV_SUITE_DIR/wineprefix and
# TEV_SUITE_DIR/kit.
set(TEV_SUITE_DIR "" CACHE PATH "The two-architecture test suite this tree belongs to (empty: none)")
if(TEV_SUITE_DIR)
  set(TEV_WINEPREFIX ${TEV_SUITE_DIR}/wineprefix)
  set(TEV_KIT_DIR ${TEV_SUITE_DIR}/kit/unpacked/tevserial-${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
else()
  set(TEV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(TEV_KIT_DIR "")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run.sh)
set(TEV_RIG_ENV "WINEPREFIX=${TEV_WINEPREFIX}" "TEV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "TEV_BINARY_DIR=${CMAKE_BINARY_DIR}" "TEV_ARCH=${TEV_ARCH}")

if(NOT TARGET gtest)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_link_options(${t} INTERFACE ${TEV_STATIC_LINK})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
endif()

# tev_rig_test(name COMMAND ... [TIMEOUT s] [LABELS ...] [PORTS]): the test
# ${TEV_ARCH}.name, run after the rig has started. PORTS: the test links COM
# numbers of its own into the one prefix, the same numbers in both trees, so
# the two architectures' runs of it take turns (a lock named after it).
function(tev_rig_test name)
  cmake_parse_arguments(T "PORTS" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${TEV_ARCH}.${name} COMMAND ${T_COMMAND})
  set_tests_properties(${TEV_ARCH}.${name} PROPERTIES FIXTURES_REQUIRED wine_rig
    ENVIRONMENT "${TEV_RIG_ENV}" TIMEOUT ${T_TIMEOUT} LABELS "${TEV_ARCH};${T_LABELS}")
  if(T_PORTS)
    set_property(TEST ${TEV_ARCH}.${name} APPEND PROPERTY RESOURCE_LOCK ${name})
  endif()
endfunction()

# tev_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PORTS]):
# one GoogleTest executable, run through Wine as the test ${TEV_ARCH}.name.
function(tev_add_test)
  cmake_parse_arguments(T "PORTS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gmock gtest_main ${TEV_STATIC_LINK})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/tests)
  set(ports "")
  if(T_PORTS)
    set(ports PORTS)
  endif()
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  tev_rig_test(${T_NAME} COMMAND ${T_NAME} --gtest_color=no LABELS ${T_LABELS} ${ports} ${timeout})
endfunction()

if(NOT TEV_SUITE_DIR)
  add_test(NAME rig.start COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-rig.sh start)
  set_tests_properties(rig.start PROPERTIES FIXTURES_SETUP wine_rig ENVIRONMENT "${TEV_RIG_ENV}")
  add_test(NAME rig.stop COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-rig.sh stop)
  set_tests_properties(rig.stop PROPERTIES FIXTURES_CLEANUP wine_rig ENVIRONMENT "${TEV_RIG_ENV}")
endif()
