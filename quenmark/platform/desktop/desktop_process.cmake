# Process-level desktop services of quenmark: the single-instance guard, the
# restart of the application and the crash-agent side (panic reports).
# A static library of its own; quenmark links it whole so that its exported
# functions (RestartApp, ReportPanic) stay in the shared object.
#
# Settings of the crash agent, given at build or packaging time (never kept in
# the sources; empty by default):
#   TAVELIN_QUORVIN_RELEASE_APP_ID / TAVELIN_QUORVIN_RELEASE_APP_KEY
#   TAVELIN_QUORVIN_DEV_APP_ID     / TAVELIN_QUORVIN_DEV_APP_KEY
#   TAVELIN_PRODUCT_DISPLAY_NAME   the product's name as shown to users
set(TAVELIN_QUORVIN_RELEASE_APP_ID "" CACHE STRING "Crash agent app id of release builds")
set(TAVELIN_QUORVIN_RELEASE_APP_KEY "" CACHE STRING "Crash agent app key of release builds")
set(TAVELIN_QUORVIN_DEV_APP_ID "" CACHE STRING "Crash agent app id of developer builds")
set(TAVELIN_QUORVIN_DEV_APP_KEY "" CACHE STRING "Crash agent app key of developer builds")
set(TAVELIN_PRODUCT_DISPLAY_NAME "Tavelin" CACHE STRING "Product name as shown to users")

set(_qdp_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB _qdp_all CONFIGURE_DEPENDS
  ${_qdp_dir}/single_instance*.cc
  ${_qdp_dir}/platform_util*.cc
  ${_qdp_dir}/crash_agent*.cc)
set(_qdp_sources)
set(_qdp_tests)
foreach(f ${_qdp_all})
  if(f MATCHES "_test\\.cc$")
    list(APPEND _qdp_tests ${f})
  elseif(NOT f MATCHES "_probe\\.cc$")
    list(APPEND _qdp_sources ${f})
  endif()
endforeach()

find_package(PkgConfig REQUIRED)
pkg_check_modules(QDP_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(quenmark_desktop_process STATIC ${_qdp_sources})
target_include_directories(quenmark_desktop_process PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quenmark_desktop_process
  PUBLIC kevda quorvext_headers
  PRIVATE PkgConfig::QDP_GLIB ${CMAKE_DL_LIBS})
set_source_files_properties(${_qdp_dir}/crash_agent.cc PROPERTIES COMPILE_DEFINITIONS
  "TAVELIN_QUORVIN_RELEASE_APP_ID=\"${TAVELIN_QUORVIN_RELEASE_APP_ID}\";TAVELIN_QUORVIN_RELEASE_APP_KEY=\"${TAVELIN_QUORVIN_RELEASE_APP_KEY}\";TAVELIN_QUORVIN_DEV_APP_ID=\"${TAVELIN_QUORVIN_DEV_APP_ID}\";TAVELIN_QUORVIN_DEV_APP_KEY=\"${TAVELIN_QUORVIN_DEV_APP_KEY}\";TAVELIN_PRODUCT_DISPLAY_NAME=\"${TAVELIN_PRODUCT_DISPLAY_NAME}\"")

if(TAVELIN_TESTS)
  # Small programs that the tests start as real processes.
  add_executable(quenmark_single_instance_probe ${_qdp_dir}/single_instance_probe.cc)
  target_link_libraries(quenmark_single_instance_probe PRIVATE quenmark_desktop_process PkgConfig::QDP_GLIB)
  add_executable(quenmark_restart_probe ${_qdp_dir}/platform_util_probe.cc)
  add_executable(quenmark_crash_probe ${_qdp_dir}/crash_agent_probe.cc)
  target_link_libraries(quenmark_crash_probe PRIVATE quenmark_desktop_process)
  # Its functions are named in the backtraces the tests read.
  set_target_properties(quenmark_crash_probe PROPERTIES ENABLE_EXPORTS ON)

  tavelin_add_test_executable(NAME quenmark_process_tests SOURCES ${_qdp_tests}
    LIBS quenmark_desktop_process PkgConfig::QDP_GLIB)
  if(TARGET quenmark_process_tests)
    add_dependencies(quenmark_process_tests quenmark_single_instance_probe quenmark_restart_probe
      quenmark_crash_probe quorvext)
    target_compile_definitions(quenmark_process_tests PRIVATE
      QDP_SINGLE_INSTANCE_PROBE="$<TARGET_FILE:quenmark_single_instance_probe>"
      QDP_RESTART_PROBE="$<TARGET_FILE:quenmark_restart_probe>"
      QDP_CRASH_PROBE="$<TARGET_FILE:quenmark_crash_probe>"
      QDP_QUORVEXT="$<TARGET_FILE:quorvext>")
  endif()
endif()
