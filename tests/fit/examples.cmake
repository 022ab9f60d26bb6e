# Writes OUTPUT, a test source holding the examples of HEADER and
# CHECK_HEADER (the lines of each opening comment that start with "//   ",
# before "#pragma once") and of README (the first ```cpp block after
# "**From C++.**"), each as the body of a function that a test runs, so
# that all three compile and run as written. (Square brackets in an example
# would stop its lines from being split into a list.)
# The lines of a header's opening comment that start with "//   ".
function(header_example path out)
  file(READ ${path} header)
  string(FIND "${header}" "#pragma once" stop)
  string(SUBSTRING "${header}" 0 ${stop} opening)
  string(REPLACE ";" "\\;" opening "${opening}")
  string(REPLACE "\n" ";" lines "${opening}")
  set(body "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^//   (.*)$")
      string(APPEND body "${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(body STREQUAL "")
    message(FATAL_ERROR "${path}: no example lines (\"//   ...\") in its opening comment")
  endif()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()
header_example(${HEADER} header_body)
header_example(${CHECK_HEADER} check_body)

file(READ ${README} readme)
string(FIND "${readme}" "**From C++.**" at)
if(at LESS 0)
  message(FATAL_ERROR "${README}: no \"**From C++.**\" section")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
string(FIND "${rest}" "```cpp\n" open)
if(open LESS 0)
  message(FATAL_ERROR "${README}: no C++ block after \"**From C++.**\"")
endif()
math(EXPR open "${open} + 7")
string(SUBSTRING "${rest}" ${open} -1 rest)
string(FIND "${rest}" "```" close)
string(SUBSTRING "${rest}" 0 ${close} readme_block)
# The block's #include lines go to the top of the file, the rest into the body.
string(REPLACE ";" "\\;" readme_block "${readme_block}")
string(REPLACE "\n" ";" lines "${readme_block}")
set(readme_includes "")
set(readme_body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#include")
    string(APPEND readme_includes "${line}\n")
  else()
    string(APPEND readme_body "${line}\n")
  endif()
endforeach()

file(WRITE ${OUTPUT} "// Generated from the header's and the README's examples; do not edit.
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

#include \"skewreg/skewreg.hpp\"
#include \"skewreg/check.hpp\"
${readme_includes}
namespace examples {

void header_example() {
${header_body}}

void check_example() {
${check_body}}

void readme_example() {
${readme_body}}

}  // namespace examples
")
