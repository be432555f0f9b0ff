add_library(dmp_ayuda_log STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ayuda.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_dir_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_file_follower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_follower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_line_matcher.cpp)
target_link_libraries(dmp_ayuda_log PUBLIC dmp_metrics)
