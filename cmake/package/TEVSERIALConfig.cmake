# The TEVSERIAL host developer's kit as a CMake package:
#
#   find_package(TEVSERIAL CONFIG REQUIRED)  # with the kit's folder in CMAKE_PREFIX_PATH
#   target_link_libraries(app PRIVATE TEVSERIAL::TEVSERIAL)
#
# TEVSERIAL::TEVSERIAL is the imported TEVSERIAL.dll of the consuming
# project's architecture (x86 for 4-byte pointers, x64 for 8-byte ones) with
# the kit's include directory and the import library of the consumer's
# toolchain: TEVSERIAL.lib for MSVC and compilers that act as it (clang-cl,
# clang for *-windows-msvc), libtevserial.dll.a for MinGW. Its location is
# the DLL, so $<TARGET_RUNTIME_DLLS:app> or $<TARGET_FILE:TEVSERIAL::TEVSERIAL>
# finds the file to copy next to the program. TEVSERIAL_ARCH and
# TEVSERIAL_DLL say what was chosen.
#
# A consumer the kit cannot serve (not Windows, not x86 or x64, no C or C++
# enabled, a toolchain with neither import library format) gets the package
# NOT FOUND with the reason, before anything is linked.

get_filename_component(_tevserial_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The package is not found, for the reason in TEVSERIAL_NOT_FOUND_MESSAGE
# (return() in a macro leaves this file).
macro(_tevserial_refuse)
  set(TEVSERIAL_FOUND FALSE)
  unset(_tevserial_root)
  unset(_tevserial_lang)
  unset(_tevserial_arch)
  unset(_tevserial_cpu)
  unset(_tevserial_implib)
  return()
endmacro()

# The language whose compiler the consumer builds with decides everything below.
set(_tevserial_lang "")
get_property(_tevserial_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
foreach(_tevserial_candidate C CXX)
  if(_tevserial_candidate IN_LIST _tevserial_languages AND NOT _tevserial_lang)
    set(_tevserial_lang ${_tevserial_candidate})
  endif()
endforeach()
unset(_tevserial_languages)
unset(_tevserial_candidate)
if(NOT _tevserial_lang)
  set(TEVSERIAL_NOT_FOUND_MESSAGE "TEVSERIAL needs C or C++ enabled before \
find_package(TEVSERIAL) to tell the target's pointer size and toolchain: project(... C) or \
project(... CXX).")
  _tevserial_refuse()
endif()

if(NOT WIN32)
  set(TEVSERIAL_NOT_FOUND_MESSAGE "TEVSERIAL.dll is a Windows library, but this project \
builds for ${CMAKE_SYSTEM_NAME}. Configure it for Windows: with MSVC, or with a MinGW \
toolchain file when cross-compiling.")
  _tevserial_refuse()
endif()

# x86 or x64 from the pointer size; a compiler or a toolchain file that names
# another processor (ARM, ARM64) is refused even with 8-byte pointers.
# (MSVC names the target in its architecture id; the system processor is the
# host's there, but the target's in a cross toolchain file.)
set(_tevserial_cpu "${CMAKE_${_tevserial_lang}_COMPILER_ARCHITECTURE_ID}")
if(NOT _tevserial_cpu)
  set(_tevserial_cpu "${CMAKE_SYSTEM_PROCESSOR}")
endif()
string(TOLOWER "${_tevserial_cpu}" _tevserial_cpu_lower)
if(_tevserial_cpu_lower MATCHES "^(arm|aarch|ia64)")
  unset(_tevserial_cpu_lower)
  set(TEVSERIAL_NOT_FOUND_MESSAGE "TEVSERIAL.dll is built for x86 and x64 only, but this \
project builds for ${_tevserial_cpu}.")
  _tevserial_refuse()
endif()
unset(_tevserial_cpu_lower)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_tevserial_arch x86)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tevserial_arch x64)
else()
  set(TEVSERIAL_NOT_FOUND_MESSAGE "TEVSERIAL.dll is built for x86 (4-byte pointers) and \
x64 (8-byte pointers) only, but this project's pointers take '${CMAKE_SIZEOF_VOID_P}' bytes.")
  _tevserial_refuse()
endif()
if(NOT EXISTS "${_tevserial_root}/${_tevserial_arch}/TEVSERIAL.dll")
  set(TEVSERIAL_NOT_FOUND_MESSAGE "This project builds for ${_tevserial_arch}, but this copy \
of the kit (${_tevserial_root}) has no ${_tevserial_arch}/TEVSERIAL.dll.")
  _tevserial_refuse()
endif()

if(MSVC OR CMAKE_${_tevserial_lang}_SIMULATE_ID STREQUAL "MSVC")
  set(_tevserial_implib TEVSERIAL.lib)
elseif(MINGW OR CMAKE_${_tevserial_lang}_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(_tevserial_implib libtevserial.dll.a)
else()
  set(TEVSERIAL_NOT_FOUND_MESSAGE "TEVSERIAL has import libraries for MSVC and MinGW \
only. For ${CMAKE_${_tevserial_lang}_COMPILER_ID}, make one from \
${_tevserial_root}/${_tevserial_arch}/lib/tevserial.def.")
  _tevserial_refuse()
endif()

if(NOT TARGET TEVSERIAL::TEVSERIAL)
  add_library(TEVSERIAL::TEVSERIAL SHARED IMPORTED)
  set_target_properties(TEVSERIAL::TEVSERIAL PROPERTIES
    IMPORTED_LOCATION "${_tevserial_root}/${_tevserial_arch}/TEVSERIAL.dll"
    IMPORTED_IMPLIB "${_tevserial_root}/${_tevserial_arch}/lib/${_tevserial_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tevserial_root}/include")
endif()
set(TEVSERIAL_ARCH ${_tevserial_arch})
set(TEVSERIAL_DLL "${_tevserial_root}/${_tevserial_arch}/TEVSERIAL.dll")

unset(_tevserial_root)
unset(_tevserial_lang)
unset(_tevserial_arch)
unset(_tevserial_cpu)
unset(_tevserial_implib)
