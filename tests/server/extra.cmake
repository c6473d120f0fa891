# A launcher process of its own, which the tests end while the server it started runs on.
add_executable(quilm_launcher_probe ${CMAKE_CURRENT_LIST_DIR}/launcher_probe.cpp)
target_link_libraries(quilm_launcher_probe PRIVATE quilm_server quilm_test_support)
set_target_properties(quilm_launcher_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_server_tests quilm_launcher_probe)

# The capturing process of the console-store crash test.
add_executable(quilm_capture_probe ${CMAKE_CURRENT_LIST_DIR}/capture_probe.cpp)
target_link_libraries(quilm_capture_probe PRIVATE quilm_server)
set_target_properties(quilm_capture_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_server_tests quilm_capture_probe)

# The launches of the test programs (in tests/) find the keeper beside them, as quilm does.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tests/quilm-keeper
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../quilm-keeper ${CMAKE_BINARY_DIR}/tests/quilm-keeper
  DEPENDS quilm-keeper)
add_custom_target(quilm_test_keeper ALL DEPENDS ${CMAKE_BINARY_DIR}/tests/quilm-keeper)
function(quilm_test_keeper_dependencies)
  foreach(target quilm_server_tests quilm_commands_tests quilm_keeper_tests quilm_tools_tests quilm_server_bench)
    if(TARGET ${target})
      add_dependencies(${target} quilm_test_keeper)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quilm_test_keeper_dependencies)
