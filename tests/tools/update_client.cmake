# The update client probe: checks, downloads and verifies through the real update client, for
# the integration test that runs it against a TLS server on loopback.
add_executable(orvel_update_client_probe "${CMAKE_CURRENT_LIST_DIR}/update_client_probe.cpp")
target_link_libraries(orvel_update_client_probe PRIVATE orvel_update orvel_config_local
                                                        nlohmann_json::nlohmann_json)
set_target_properties(orvel_update_client_probe PROPERTIES
  OUTPUT_NAME update_client_probe
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
