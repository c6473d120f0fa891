# The program tests start the real quilm-headless.
add_dependencies(quilm_bridge_tests quilm-headless)
