# The stand-in program libraries of the launcher test: the local program's build tag, another
# build's tag, and none. Each lands in tests/tools/ as liborvel_stub_<kind>.so.
get_property(orvel_local_build_tag GLOBAL PROPERTY ORVEL_BUILD_TAG_orvel_local)
foreach(kind IN ITEMS this_build other_build untagged)
  add_library(orvel_stub_${kind} SHARED "${CMAKE_CURRENT_LIST_DIR}/program_library_stub.cpp")
  set_target_properties(orvel_stub_${kind} PROPERTIES
    CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
endforeach()
target_compile_definitions(orvel_stub_this_build PRIVATE
  STUB_BUILD_TAG="${orvel_local_build_tag}")
target_compile_definitions(orvel_stub_other_build PRIVATE
  STUB_BUILD_TAG="orvel-local/0.1.2/another-build")

