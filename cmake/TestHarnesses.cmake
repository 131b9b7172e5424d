# The harnesses the end-to-end tests and the benchmarks both drive the real
# shell with. Each is defined once, by whichever of tests/ and bench/ asks
# first: the benchmarks' release build has no tests/ tree.

# chat_window_harness: the real shell's main window read as a user and an
# assistive tool see it (tests/chat_window/window_harness.h).
function(tavelin_chat_window_harness)
  if(TARGET chat_window_harness)
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  # Read through the accessibility bus on a private session bus.
  pkg_check_modules(CHAT_WINDOW_ATSPI REQUIRED IMPORTED_TARGET GLOBAL atspi-2)
  set(dir ${CMAKE_SOURCE_DIR}/tests/chat_window)
  # Screenshots are read from the X server and encoded in the test's own
  # process, with the shell's fast encoder (window_x.h).
  pkg_check_modules(CHAT_WINDOW_PICTURE REQUIRED IMPORTED_TARGET GLOBAL
    x11 libpng zlib)
  add_library(chat_window_harness STATIC ${dir}/window_harness.cc
    ${dir}/accessible_tree.cc ${dir}/window_input.cc
    ${dir}/window_x.cc
    ${CMAKE_SOURCE_DIR}/shell/screen_capture/png_encoder.cc)
  target_include_directories(chat_window_harness PUBLIC ${dir}
    PRIVATE ${CMAKE_SOURCE_DIR}/shell)
  target_link_libraries(chat_window_harness PUBLIC webshell_testing
    ostrel_base PkgConfig::CHAT_WINDOW_ATSPI PkgConfig::CHAT_WINDOW_PICTURE)
  target_compile_definitions(chat_window_harness PRIVATE
    TAVELIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVELIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVELIN_EXECUTABLE="$<TARGET_FILE:tavelin>"
    DWELP_READER_FILE="$<TARGET_FILE:dwelp_reader>"
    # The texts tavelin signs its configuration pulls with (kestrand's).
    TAVELIN_REMOTE_CONFIG_APP_KEY="${TAVELIN_REMOTE_CONFIG_APP_KEY}"
    TAVELIN_REMOTE_CONFIG_SIGN_TEXT="${TAVELIN_REMOTE_CONFIG_SIGN_TEXT}")
  add_dependencies(chat_window_harness dwelp_reader)
endfunction()

# call_road_audio_for_test: a private sound server ("mic_in" as the
# microphone, "spk" as the speaker) on the audio/video library's test
# server and tones; pactl, pacat and parec of the pulseaudio packages
# (tests/call_road/call_audio_for_test.h).
function(tavelin_call_road_audio)
  if(TARGET call_road_audio_for_test)
    return()
  endif()
  add_library(call_road_audio_for_test STATIC
    ${CMAKE_SOURCE_DIR}/tests/call_road/call_audio_for_test.cc)
  target_include_directories(call_road_audio_for_test
    PUBLIC ${CMAKE_SOURCE_DIR}/tests/call_road
    PRIVATE ${CMAKE_SOURCE_DIR}/platform/vomrex/src)
  target_link_libraries(call_road_audio_for_test PUBLIC ostrel_base
    vomrex_sound_server_for_test Threads::Threads)
endfunction()
