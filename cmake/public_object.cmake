# Joins the library's archives into one relocatable object whose only global
# symbols are the public interface's: run with cmake -P, given
#   OUTPUT    the object to write
#   ARCHIVES  the archives to join, separated by | (every member taken)
#   LINKER, NM, OBJCOPY, READELF  the binutils to use.
#
# A defined global symbol stays global when every name in it qualified by a
# namespace or class at its outermost level belongs to std, __gnu_cxx or the
# public namespace skewreg (its member namespaces `table` and `detail`
# excepted), and when it names no anonymous namespace; everything else (the
# rooms' namespaces, the global OneBased views, instantiations of the
# standard library over internal types) becomes local to the object, so a
# program that links the library cannot collide with or interpose on it.
# The same rule, applied by tests/install/run to the installed archive and
# shared library, keeps it so. DW.ref.* words (hidden pointers the unwinder
# reads, one per personality routine or caught type) stay as the compiler
# made them.
cmake_minimum_required(VERSION 3.25)

foreach(var OUTPUT ARCHIVES LINKER NM OBJCOPY READELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "public_object.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
set(joined "${OUTPUT}.joined.o")
execute_process(COMMAND ${LINKER} -r -o ${joined} --whole-archive ${ARCHIVES} --no-whole-archive
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "public_object.cmake: joining the archives failed")
endif()

# Every symbol, mangled and demangled, in the same order.
execute_process(COMMAND ${NM} -P ${joined} OUTPUT_VARIABLE mangled RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} -P -C ${joined} OUTPUT_VARIABLE demangled RESULT_VARIABLE rc2)
execute_process(COMMAND ${READELF} -g -W ${joined} OUTPUT_VARIABLE groups RESULT_VARIABLE rc3)
if(rc1 OR rc2 OR rc3)
  message(FATAL_ERROR "public_object.cmake: nm or readelf failed on ${joined}")
endif()
foreach(var mangled demangled)
  string(REPLACE ";" "\\;" ${var} "${${var}}")
  string(REGEX REPLACE "\n$" "" ${var} "${${var}}")
  string(REPLACE "\n" ";" ${var} "${${var}}")
endforeach()
list(LENGTH mangled count)
list(LENGTH demangled count_demangled)
if(NOT count EQUAL count_demangled)
  message(FATAL_ERROR "public_object.cmake: nm listed ${count} and ${count_demangled} symbols")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/public_symbols.cmake)
# The public defined global symbols stay global; the rest become local.
set(keep "")
foreach(m d IN ZIP_LISTS mangled demangled)
  # nm -P: "name type [value size]"; the demangled name may hold blanks.
  string(REGEX MATCH " ([A-Za-z]) ?[0-9a-f]* ?[0-9a-f]*$" tail "${m}")
  set(type "${CMAKE_MATCH_1}")
  string(LENGTH "${tail}" tail_length)
  string(LENGTH "${m}" length)
  math(EXPR length "${length} - ${tail_length}")
  string(SUBSTRING "${m}" 0 ${length} m)
  string(REGEX REPLACE " [A-Za-z] ?[0-9a-f]* ?[0-9a-f]*$" "" d "${d}")
  set("demangled_${m}" "${d}")
  if(type MATCHES "^[A-TV-Z]$" AND NOT type STREQUAL "U")
    skewreg_symbol_is_public("${m}" "${d}" public)
    if(public)
      string(APPEND keep "${m}\n")
    endif()
  elseif(type STREQUAL "u")
    message(FATAL_ERROR "public_object.cmake: ${d} is a unique global (build with -fno-gnu-unique)")
  endif()
endforeach()
file(WRITE "${OUTPUT}.keep" "${keep}")

# A section group (one inline function or template instance, merged with
# the same group of other objects at link time) whose signature is not
# public is renamed: otherwise the linker could keep a program's group of the
# same name in place of the library's and leave the library's now local
# references pointing into a discarded section.
set(renames "")
string(REGEX MATCHALL "COMDAT group section \\[ *[0-9]+\\] `[^']*' \\[[^]\n]*\\]" group_lines "${groups}")
foreach(line IN LISTS group_lines)
  string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" signature "${line}")
  set(d "${signature}")
  if(DEFINED "demangled_${signature}")
    set(d "${demangled_${signature}}")
  endif()
  skewreg_symbol_is_public("${signature}" "${d}" public)
  if(NOT public)
    string(APPEND renames "${signature} ${signature}.skewreg\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}.renames" "${renames}")

execute_process(COMMAND ${OBJCOPY} --keep-global-symbols=${OUTPUT}.keep --redefine-syms=${OUTPUT}.renames
                        ${joined} ${OUTPUT}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "public_object.cmake: objcopy failed")
endif()
file(REMOVE ${joined})
