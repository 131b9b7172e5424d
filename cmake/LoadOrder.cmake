# tavelin_load_first(<target> FROM <library file>... NAMES <name>... [FILES <library file>...])
#
# The loader finds the definition of every symbol a library refers to by
# searching the process's libraries in load order (the program's own
# dependencies first, then theirs, breadth first), and the search stops at
# the first library that defines it. A library that binds many symbols to
# itself therefore pays, for each of them, one look into every library
# loaded before it. The shell's program has two dozen direct dependencies,
# whose own dependencies all come before the web engine's: the engine's
# libraries sit some 30 places further back than in a program that needs
# the engine alone, and one of its speech voices binds 31,000 data symbols
# to itself, which alone cost the shell ~40 ms on every start.
#
# Names the libraries of NAMES (file names of the loader's, matched from
# their start) that the libraries FROM load, and then the libraries FILES,
# in that order at the head of the program's own list, so the loader
# searches them first; the one with the most bindings to itself goes first.
# A name that FROM does not load is left out: the program loads nothing it
# would not load anyway. Name only libraries whose symbols are all their own (on
# Debian 12 none of those named defines a symbol that a library loaded
# before it defines too): then no binding changes, only the order of the
# constructors of libraries that do not depend on each other.
function(tavelin_load_first target)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "FROM;NAMES;FILES")
  set(found)
  foreach(from ${L_FROM})
    execute_process(COMMAND ldd ${from} OUTPUT_VARIABLE loaded
      RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      string(APPEND found "${loaded}")
    endif()
  endforeach()
  set(files)
  foreach(name ${L_NAMES})
    string(REPLACE "." "\\." pattern "${name}")
    if(found MATCHES "(^|[ \t\n])${pattern}[^ \t\n]* => (/[^ \t\n]+)")
      list(APPEND files ${CMAKE_MATCH_2})
    endif()
  endforeach()
  list(APPEND files ${L_FILES})
  list(REMOVE_DUPLICATES files)
  if(NOT files)
    return()
  endif()
  # Link options come before the program's objects and libraries, so these
  # open its list; kept even though the program calls none of them itself.
  list(JOIN files " " joined)
  target_link_options(${target} PRIVATE
    "SHELL:-Wl,--push-state,--no-as-needed ${joined} -Wl,--pop-state")
endfunction()
