# The desktop monitors of the library stack: audio-device changes (PulseAudio),
# session and power changes (logind) and location (GeoClue2), the last two over
# D-Bus through GDBus. One static library, linked into quenmark.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(QM_GIO REQUIRED IMPORTED_TARGET gio-2.0)

set(_qm_desktop_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB_RECURSE _qm_desktop_files CONFIGURE_DEPENDS
  ${_qm_desktop_dir}/devicechange/*.cc
  ${_qm_desktop_dir}/sessionchange/*.cc
  ${_qm_desktop_dir}/platform_location*.cc
  ${_qm_desktop_dir}/location_*.cc)
set(_qm_desktop_sources)
set(_qm_desktop_tests)
foreach(f ${_qm_desktop_files})
  if(f MATCHES "_test\\.cc$")
    list(APPEND _qm_desktop_tests ${f})
  else()
    list(APPEND _qm_desktop_sources ${f})
  endif()
endforeach()

add_library(quenmark_desktop_monitors STATIC ${_qm_desktop_sources})
target_include_directories(quenmark_desktop_monitors PUBLIC ${CMAKE_SOURCE_DIR})
# The location service's client lives in kevda (its location service uses
# it too).
target_link_libraries(quenmark_desktop_monitors
  PUBLIC ostrel_base kevda
  PRIVATE PkgConfig::QM_LIBPULSE PkgConfig::QM_GIO)

# The tests run python-dbusmock, a Debian package: take the interpreter that
# can import it (a Python of one's own often cannot).
set(_qm_dbusmock_python /usr/bin/python3)
if(Python3_EXECUTABLE)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import dbusmock"
    RESULT_VARIABLE _qm_dbusmock_rc OUTPUT_QUIET ERROR_QUIET)
  if(_qm_dbusmock_rc EQUAL 0)
    set(_qm_dbusmock_python ${Python3_EXECUTABLE})
  endif()
endif()

tavelin_add_test_executable(NAME quenmark_desktop_tests
  SOURCES ${_qm_desktop_tests}
          ${CMAKE_SOURCE_DIR}/tests/peers/dbus/private_bus_for_test.cc
  LIBS quenmark_desktop_monitors PkgConfig::QM_GIO)
if(TARGET quenmark_desktop_tests)
  target_compile_definitions(quenmark_desktop_tests PRIVATE
    DBUSMOCK_PYTHON="${_qm_dbusmock_python}")
endif()
