add_executable(quilm_panic_probe ${CMAKE_CURRENT_LIST_DIR}/panic_probe.cpp)
target_link_libraries(quilm_panic_probe PRIVATE quilm_app)
set_target_properties(quilm_panic_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_app_tests quilm_panic_probe quilm-headless quilm)

# The installed program carries no test seam (the names it looks for are listed in the script).
add_test(NAME InstalledProgram.CarriesNoTestSeams
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/no_test_seams.sh $<TARGET_FILE:quilm> $<TARGET_FILE:quilm-headless>)
set_tests_properties(InstalledProgram.CarriesNoTestSeams PROPERTIES LABELS app TIMEOUT 60)

add_executable(quilm_relaunch_lock_fixture ${CMAKE_CURRENT_LIST_DIR}/relaunch_lock_fixture.cpp)
target_link_libraries(quilm_relaunch_lock_fixture PRIVATE quilm_app)
set_target_properties(quilm_relaunch_lock_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(quilm_app_tests quilm_relaunch_lock_fixture)
