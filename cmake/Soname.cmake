# inlayer_soname(VARIABLE NAME DIRS): the SONAME of the shared library
# libNAME.so found in DIRS (pkg-config's library directories) or the
# system's, into the cache variable VARIABLE, which the code opens at run
# time. Read once, from the library's dynamic section (objdump -p); a value
# already in the cache is kept, so a packager sets it with -DVARIABLE=...,
# and a build against another version of the library starts from a fresh
# build directory.
function(inlayer_soname variable name dirs)
  if(DEFINED CACHE{${variable}})
    return()
  endif()
  find_library(library_path NAMES ${name} HINTS ${dirs} NO_CACHE)
  if(NOT library_path)
    message(FATAL_ERROR "lib${name}.so not found: install its development package, or set ${variable}")
  endif()
  set(soname "")
  if(CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library_path} OUTPUT_VARIABLE dump ERROR_QUIET)
    if(dump MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
      set(soname ${CMAKE_MATCH_1})
    endif()
  endif()
  if(soname STREQUAL "")
    message(FATAL_ERROR "cannot read the SONAME of ${library_path}: set ${variable} (e.g. lib${name}.so.1)")
  endif()
  message(STATUS "lib${name} is opened at run time as ${soname}")
  set(${variable} ${soname} CACHE STRING "The SONAME by which lib${name} is opened at run time")
endfunction()
