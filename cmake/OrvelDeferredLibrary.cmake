# Libraries that the program opens itself when some work first needs them
# (src/support/deferred_library.h): a target gets their headers and, as the definition
# ORVEL_<PREFIX>_SONAME, the shared-object name to open, but it does not link them, so they are
# no dependency of the program library that the loader would map at start.
#
#   orvel_deferred_library(<target> <prefix> <library name>)
#
# <prefix> is the prefix of an earlier pkg_check_modules(... IMPORTED_TARGET ...), <library
# name> the library's file name stem ("curl" for libcurl.so).
function(orvel_deferred_library target prefix name)
  set(found "")
  foreach(file IN LISTS ${prefix}_LINK_LIBRARIES)
    get_filename_component(file_name "${file}" NAME)
    if(file_name STREQUAL "lib${name}.so")
      set(found "${file}")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "pkg-config names no lib${name}.so for ${prefix}: ${${prefix}_LINK_LIBRARIES}")
  endif()
  if(NOT CMAKE_OBJDUMP)
    find_program(CMAKE_OBJDUMP NAMES objdump llvm-objdump REQUIRED)
  endif()
  # The name the loader would have recorded had the program linked the library.
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${found}" OUTPUT_VARIABLE headers
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT headers MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "cannot read the shared-object name of ${found}")
  endif()
  target_compile_definitions(${target} PRIVATE ORVEL_${prefix}_SONAME="${CMAKE_MATCH_1}")
  set_property(GLOBAL APPEND PROPERTY ORVEL_DEFERRED_SONAMES "${CMAKE_MATCH_1}")
  target_include_directories(${target} SYSTEM PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
