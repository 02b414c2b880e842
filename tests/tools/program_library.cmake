# The stand-in program libraries of the launcher test: with the local program's build tag,
# with another build's tag, and with none. Each lands in tests/tools/ as
# liborvel_stub_<kind>.so.
foreach(kind IN ITEMS this_build other_build untagged)
  add_library(orvel_stub_${kind} SHARED "${CMAKE_CURRENT_LIST_DIR}/program_library_stub.cpp")
  set_target_properties(orvel_stub_${kind} PROPERTIES
    CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
endforeach()
# The header that the local launcher's tag is written to (cmake/OrvelBuildTag.cmake).
add_dependencies(orvel_stub_this_build orvel_local_build_tag)
target_include_directories(orvel_stub_this_build PRIVATE
  "${CMAKE_BINARY_DIR}/src/main/build_tag/orvel_local")
target_compile_definitions(orvel_stub_this_build PRIVATE STUB_OF_THIS_BUILD)
target_compile_definitions(orvel_stub_other_build PRIVATE
  STUB_BUILD_TAG="orvel-local/0.1.2/another-build")
