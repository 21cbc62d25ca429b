# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the man page of one program from its own --help and --version with
# help2man, compressed with gzip -9n, at build time:
#
#   cmake -DPROGRAM=<built program> -DINCLUDE=<NAME and SEE ALSO, .h2m>
#         -DHELP2MAN=<help2man> -DGZIP=<gzip> -DOUTPUT=<page.1.gz>
#         -DSTAMP=<file touched when done> -P manpage.cmake
#
# The help text is Chinese UTF-8, so help2man reads it in the locale
# C.UTF-8 (in the locale C it turns every such character into "?"). A program
# that does not run here (a cross build, a missing library) gives no page:
# the install step then leaves the page out, and this says so.

foreach(var PROGRAM INCLUDE HELP2MAN GZIP OUTPUT STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(name "${PROGRAM}" NAME)
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(REMOVE "${OUTPUT}")

execute_process(COMMAND "${PROGRAM}" --version
  RESULT_VARIABLE version_result OUTPUT_QUIET ERROR_QUIET)
if(NOT version_result EQUAL 0)
  message(STATUS "No man page for ${name}: '${name} --version' does not run here (${version_result})")
  file(TOUCH "${STAMP}")
  return()
endif()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C.UTF-8
    "${HELP2MAN}" --locale=C.UTF-8 --no-info --section=1
      "--include=${INCLUDE}" "--output=${page}" "${PROGRAM}"
  RESULT_VARIABLE help2man_result)
if(NOT help2man_result EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${name} (${help2man_result})")
endif()

# Chinese has no spaces between words: left-aligned lines without hyphenation
# read far better than justified ones, where the few spaces stretch wide.
file(READ "${page}" text)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.ad l\n.nh\n" text "${text}")
file(WRITE "${page}" "${text}")

execute_process(COMMAND "${GZIP}" -9nf "${page}" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page} (${gzip_result})")
endif()
file(TOUCH "${STAMP}")
