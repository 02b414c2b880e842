# The probe of the open_in_browser integration test: the real hand-over code, linked with the
# local configuration, run against a recording xdg-open that the test mounts in place.
add_executable(orvel_open_in_browser_probe "${CMAKE_CURRENT_LIST_DIR}/open_in_browser_probe.cpp")
target_link_libraries(orvel_open_in_browser_probe PRIVATE orvel_page orvel_config_local)
set_target_properties(orvel_open_in_browser_probe PROPERTIES
  CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
