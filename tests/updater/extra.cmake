# The read-only folder case runs quilm-dev as another user.
add_dependencies(quilm_updater_tests quilm-dev)
