# The loopback console fakes serve the tests and the benchmark, and the console commands' tests.
add_library(quilm_console_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_consoles.cpp)
target_link_libraries(quilm_console_fakes PUBLIC quilm_remote quilm_test_support)
foreach(target quilm_remote_tests quilm_remote_bench quilm_commands_tests)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE quilm_console_fakes)
  endif()
endforeach()

# A process of its own for talking to a chosen session bus.
add_executable(quilm_credential_probe ${CMAKE_CURRENT_LIST_DIR}/credential_probe.cpp)
target_link_libraries(quilm_credential_probe PRIVATE quilm_platform)
set_target_properties(quilm_credential_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_remote_tests quilm_credential_probe)
