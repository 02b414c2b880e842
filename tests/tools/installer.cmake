# The installer as a command, for the integration tests of the bundle installer (they run it as
# an unprivileged user and in a private mount namespace) and for bench/install_bench.sh.
add_executable(orvel_installer_tool "${CMAKE_CURRENT_LIST_DIR}/installer_tool.cpp")
target_link_libraries(orvel_installer_tool PRIVATE orvel_update orvel_config_local)
set_target_properties(orvel_installer_tool PROPERTIES
  OUTPUT_NAME installer_tool
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
