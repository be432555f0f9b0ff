# The control-port status monitor.
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
add_library(dmp_ayuda_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ayuda-net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/player_reply.cpp)
target_link_libraries(dmp_ayuda_net PUBLIC dmp_metrics PRIVATE PkgConfig::SIMDJSON)
