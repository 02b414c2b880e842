# The restart watch as Orvel runs it, for the launcher test of a restart that hands over.
add_executable(orvel_restart_probe "${CMAKE_CURRENT_LIST_DIR}/restart_watch_probe.cpp")
target_link_libraries(orvel_restart_probe PRIVATE orvel_platform orvel_config_local
                                                  nlohmann_json::nlohmann_json)
set_target_properties(orvel_restart_probe PROPERTIES
  CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
