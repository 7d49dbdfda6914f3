# Reload on SIGHUP: sections kept, removed and added, and files that cannot be loaded.
lw_add_pytest(reload test_reload TIMEOUT 240)
