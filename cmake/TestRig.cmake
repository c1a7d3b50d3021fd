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
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-test.sh)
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

# The preload object that makes the rig's ptys answer the modem-control
# ioctls as UARTs do (tools/pty-uart), built with the Linux compiler for both
# kinds of Wine process: LD_PRELOAD='DIR/$LIB/libtevptyuart.so' finds the one
# of each process's own kind (tools/wine-run.sh loads it when TEV_PTY_UART
# names DIR).
find_program(TEV_LINUX_CC NAMES gcc cc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TEV_PTY_UART_DIR ${CMAKE_BINARY_DIR}/pty-uart)
set(TEV_PTY_UART_SOURCE ${CMAKE_SOURCE_DIR}/tools/pty-uart/pty_uart.c)
set(tev_pty_uart_outputs "")
foreach(kind "x86_64-linux-gnu;-m64" "i386-linux-gnu;-m32")
  list(GET kind 0 triplet)
  list(GET kind 1 flag)
  set(out ${TEV_PTY_UART_DIR}/lib/${triplet}/libtevptyuart.so)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TEV_PTY_UART_DIR}/lib/${triplet}
    COMMAND ${TEV_LINUX_CC} ${flag} -O2 -Wall -Wextra -fPIC -shared -o ${out} ${TEV_PTY_UART_SOURCE} -ldl
    DEPENDS ${TEV_PTY_UART_SOURCE} VERBATIM)
  list(APPEND tev_pty_uart_outputs ${out})
endforeach()
add_custom_target(tev_pty_uart ALL DEPENDS ${tev_pty_uart_outputs})

# The receive loops a test can run with (TEVSERIAL_RECEIVE): events, the
# WaitCommEvent loop that Windows runs, made to wait as on a UART by the
# preload object; reads and poll, which need nothing of the rig. A test that
# needs the pty lines' modem levels under every loop passes PTY_UART (a
# third argument) and gets the preload object with each of them.
function(tev_loop_environment loop out)
  set(env "TEVSERIAL_RECEIVE=${loop}")
  if(loop STREQUAL "events" OR (ARGC GREATER 2 AND ARGV2))
    list(APPEND env "TEV_PTY_UART=${TEV_PTY_UART_DIR}")
  endif()
  set(${out} ${env} PARENT_SCOPE)
endfunction()

# tev_rig_test(name COMMAND ... [TIMEOUT s] [LABELS ...] [PORTS] [PTY_UART] [LOOPS ...]):
# the test ${TEV_ARCH}.name, run after the rig has started. PORTS: the test
# links COM numbers of its own into the one prefix, the same numbers in both
# trees, so the two architectures' runs of it take turns (a lock named after
# it). LOOPS events reads poll: one test per receive loop instead,
# ${TEV_ARCH}.name.<loop>; those of one test share its lock. PTY_UART: the
# preload object under every loop, not only events.
function(tev_rig_test name)
  cmake_parse_arguments(T "PORTS;PTY_UART" "TIMEOUT" "COMMAND;LABELS;LOOPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(variants "")
  if(NOT T_LOOPS)
    set(variants "-")
  endif()
  foreach(loop ${T_LOOPS})
    list(APPEND variants ${loop})
  endforeach()
  foreach(loop ${variants})
    set(test ${TEV_ARCH}.${name})
    set(env ${TEV_RIG_ENV})
    set(labels ${TEV_ARCH} ${T_LABELS})
    if(NOT loop STREQUAL "-")
      set(test ${test}.${loop})
      tev_loop_environment(${loop} loop_env ${T_PTY_UART})
      list(APPEND env ${loop_env})
      list(APPEND labels ${loop})
    endif()
    add_test(NAME ${test} COMMAND ${T_COMMAND})
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine_rig
      ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
    if(T_PORTS)
      set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK ${name})
    endif()
  endforeach()
endfunction()

# tev_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PORTS]
# [PTY_UART] [LOOPS ...]): one GoogleTest executable, run through Wine as the
# test ${TEV_ARCH}.name (or one per receive loop, see tev_rig_test).
function(tev_add_test)
  cmake_parse_arguments(T "PORTS;PTY_UART" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;LOOPS" ${ARGN})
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
  set(loops "")
  if(T_LOOPS)
    set(loops LOOPS ${T_LOOPS})
  endif()
  set(pty_uart "")
  if(T_PTY_UART)
    set(pty_uart PTY_UART)
  endif()
  tev_rig_test(${T_NAME} COMMAND ${T_NAME} --gtest_color=no LABELS ${T_LABELS} ${ports} ${timeout}
    ${pty_uart} ${loops})
endfunction()

if(NOT TEV_SUITE_DIR)
  add_test(NAME rig.start COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-rig.sh start)
  set_tests_properties(rig.start PROPERTIES FIXTURES_SETUP wine_rig ENVIRONMENT "${TEV_RIG_ENV}")
  add_test(NAME rig.stop COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-rig.sh stop)
  set_tests_properties(rig.stop PROPERTIES FIXTURES_CLEANUP wine_rig ENVIRONMENT "${TEV_RIG_ENV}")
endif()

# The termios logger that integration tests of network ports load into
# ser2net (a 64-bit Linux process): a pty reads back 8N1 whatever was set.
set(TEV_TERMIOS_LOG_OUT ${CMAKE_BINARY_DIR}/termios-log/libtevtermioslog.so)
set(TEV_TERMIOS_LOG_SOURCE ${CMAKE_SOURCE_DIR}/tests/integration/rig/termios-log/termios_log.c)
add_custom_command(OUTPUT ${TEV_TERMIOS_LOG_OUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/termios-log
  COMMAND ${TEV_LINUX_CC} -m64 -O2 -Wall -Wextra -fPIC -shared -o ${TEV_TERMIOS_LOG_OUT} ${TEV_TERMIOS_LOG_SOURCE} -ldl
  DEPENDS ${TEV_TERMIOS_LOG_SOURCE} VERBATIM)
add_custom_target(tev_termios_log ALL DEPENDS ${TEV_TERMIOS_LOG_OUT})
