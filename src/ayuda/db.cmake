# The content checks: the player's database and download folders.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(dmp_ayuda_db STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ayuda-db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp)
target_link_libraries(dmp_ayuda_db PUBLIC dmp_metrics PkgConfig::SQLITE3)
