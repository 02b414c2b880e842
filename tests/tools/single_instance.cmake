# The single-instance probe: a tiny program that runs the single-instance service under an
# identifier taken from ORVEL_SI_PROBE_ID, so the integration test never meets a real Orvel.
add_executable(orvel_si_probe "${CMAKE_CURRENT_LIST_DIR}/single_instance_probe.cpp")
target_link_libraries(orvel_si_probe PRIVATE orvel_platform orvel_config_local
                                             nlohmann_json::nlohmann_json)
set_target_properties(orvel_si_probe PROPERTIES
  CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
