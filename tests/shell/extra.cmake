add_executable(quilm_shell_probe ${CMAKE_CURRENT_LIST_DIR}/window_probe.cpp)
target_link_libraries(quilm_shell_probe PRIVATE quilm_shell)
set_target_properties(quilm_shell_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_shell_tests quilm quilm_shell_probe)

add_executable(quilm_self_replace_fixture ${CMAKE_CURRENT_LIST_DIR}/self_replace_fixture.cpp)
target_link_libraries(quilm_self_replace_fixture PRIVATE quilm_shell)
set_target_properties(quilm_self_replace_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_shell_tests quilm_self_replace_fixture)

add_executable(quilm_relaunch_fixture ${CMAKE_CURRENT_LIST_DIR}/relaunch_fixture.cpp)
target_link_libraries(quilm_relaunch_fixture PRIVATE quilm_shell)
set_target_properties(quilm_relaunch_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_shell_tests quilm_relaunch_fixture)

# The page-message tests build the window's state (its header names GTK and WebKit types).
target_link_libraries(quilm_shell_tests PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
