# The boot menu's source files, shared by the module build and its host unit tests.
set(MENU_SOURCE_NAMES main binding files settings text format input main_menu login_menu keypad_menu password
    user_menu factory tar default_config ipv4 certdb cert_menu edit_menu)
