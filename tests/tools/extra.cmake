add_dependencies(quilm_tools_tests quilm-dev)
