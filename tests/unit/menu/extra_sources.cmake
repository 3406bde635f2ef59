# The boot menu built for the host against the simulator's loader: the whole module, so that its entry
# and its binding to the loader can run (the binding tests give their own module lookups).
set(EXTRA_SOURCES)
foreach(source main binding files settings text format input main_menu login_menu password user_menu factory tar
               default_config ipv4 certdb cert_menu)
  list(APPEND EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/menu/${source}.cpp)
endforeach()
set(EXTRA_INCLUDES ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR}/menu)
