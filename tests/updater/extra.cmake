# The read-only folder cases run quilm-dev as another user; the killed update kills a real quilm-headless.
add_dependencies(quilm_updater_tests quilm-dev quilm-headless)
