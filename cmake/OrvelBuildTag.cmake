# The build tag that the launcher and the program library of one build share (see
# src/platform/program_library.h). It is "<output name>/<version>/<16 hex digits>", the digits
# a digest of this build tree's own random value and of what the two files are built of, so
# it changes with the code, differs between build trees, and stays put when nothing changed
# (a reconfigure relinks nothing).
if(NOT ORVEL_BUILD_NONCE)
  string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef orvel_nonce)
  set(ORVEL_BUILD_NONCE "${orvel_nonce}" CACHE INTERNAL "Makes the build tags of this tree its own")
endif()

# Writes <binary dir>/build_tag/<target>/orvel_build_tag.h, defining ORVEL_BUILD_TAG, and
# <binary dir>/<output_name>.build-tag with the tag alone (for tests), from `inputs` (files,
# or targets whose files count); `launcher` and `core` include the header. The custom target
# <target>_build_tag lets targets of other folders wait for it.
function(orvel_build_tag target launcher core output_name version)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "" "INPUTS")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/build_tag/${target}")
  set(header "${dir}/orvel_build_tag.h")
  set(files)
  foreach(input IN LISTS arg_INPUTS)
    if(NOT TARGET ${input})
      list(APPEND files "${input}")
      continue()
    endif()
    get_target_property(type ${input} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      list(APPEND files "$<TARGET_OBJECTS:${input}>")
    else()
      list(APPEND files "$<TARGET_FILE:${input}>")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${header}"
    COMMAND "${CMAKE_COMMAND}" "-DPREFIX=${output_name}/${version}" "-DNONCE=${ORVEL_BUILD_NONCE}"
            "-DHEADER=${header}" "-DTAG_FILE=${CMAKE_CURRENT_BINARY_DIR}/${output_name}.build-tag"
            "-DINPUTS=${files}" -P "${PROJECT_SOURCE_DIR}/cmake/write_build_tag.cmake"
    DEPENDS ${arg_INPUTS} ${files} "${PROJECT_SOURCE_DIR}/cmake/write_build_tag.cmake"
    COMMENT "Build tag of ${output_name}"
    VERBATIM)
  add_custom_target(${target}_build_tag DEPENDS "${header}")
  foreach(user IN ITEMS ${launcher} ${core})
    target_sources(${user} PRIVATE "${header}")
    target_include_directories(${user} PRIVATE "${dir}")
  endforeach()
endfunction()
