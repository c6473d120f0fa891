# The keeper program and the stand-in server it starts.
add_dependencies(quilm_keeper_tests quilm-keeper quilm_fixture_server)
