# Each layer is one library whose public include root holds only that layer's folder, so a
# header of a layer the library does not link against cannot be found: a wrong include fails
# to compile instead of waiting for review.
# A part of a layer ("platform/process") gets a root of its own in which only that part's
# folder is reachable, so parts of one layer are kept apart the same way.
function(orvel_layer_include_root target layer_name source_dir)
  string(REPLACE "/" "_" root_name "${layer_name}")
  set(root "${CMAKE_BINARY_DIR}/layers/${root_name}")
  get_filename_component(link_parent "${root}/${layer_name}" DIRECTORY)
  file(MAKE_DIRECTORY "${link_parent}")
  if(NOT EXISTS "${root}/${layer_name}")
    file(CREATE_LINK "${source_dir}" "${root}/${layer_name}" SYMBOLIC)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# Sources of a layer are the .cpp files of its folder (not recursive).
function(orvel_layer_sources out_var dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    # A layer that has no code yet still needs one translation unit to be a library.
    string(MD5 tag "${dir}")
    set(empty "${CMAKE_BINARY_DIR}/layers/empty_${tag}.cpp")
    file(WRITE "${empty}" "// This layer has no sources yet.\n")
    set(sources "${empty}")
  endif()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
