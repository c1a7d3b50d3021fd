# Test programs are Windows executables; CTest runs them through Wine in a
# private prefix under the build tree, with one persistent wineserver started
# by the rig.start fixture and stopped by rig.stop.
set(TEV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run.sh)
set(TEV_RIG_ENV "WINEPREFIX=${TEV_WINEPREFIX}" "TEV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "TEV_BINARY_DIR=${CMAKE_BINARY_DIR}")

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

# tev_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]):
# one GoogleTest executable run through Wine after the rig has started.
function(tev_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gmock gtest_main ${TEV_STATIC_LINK})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wine_rig
    ENVIRONMENT "${TEV_RIG_ENV}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

add_test(NAME rig.start COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-rig.sh start)
set_tests_properties(rig.start PROPERTIES FIXTURES_SETUP wine_rig ENVIRONMENT "${TEV_RIG_ENV}")
add_test(NAME rig.stop COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-rig.sh stop)
set_tests_properties(rig.stop PROPERTIES FIXTURES_CLEANUP wine_rig ENVIRONMENT "${TEV_RIG_ENV}")
