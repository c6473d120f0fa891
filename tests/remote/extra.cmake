# The loopback console fakes serve the tests and the benchmark.
target_sources(quilm_remote_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_consoles.cpp)
if(TARGET quilm_remote_bench)
  target_sources(quilm_remote_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_consoles.cpp)
endif()

# A process of its own for talking to a chosen session bus.
add_executable(quilm_credential_probe ${CMAKE_CURRENT_LIST_DIR}/credential_probe.cpp)
target_link_libraries(quilm_credential_probe PRIVATE quilm_core)
set_target_properties(quilm_credential_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_remote_tests quilm_credential_probe)
