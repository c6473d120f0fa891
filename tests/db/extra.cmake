# A second process that holds the database's write lock for a while.
add_executable(quilm_db_lock_holder ${CMAKE_CURRENT_LIST_DIR}/lock_holder.cpp)
target_link_libraries(quilm_db_lock_holder PRIVATE quilm_db)
set_target_properties(quilm_db_lock_holder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_db_tests quilm_db_lock_holder)
