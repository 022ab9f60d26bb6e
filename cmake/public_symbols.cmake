# The rule of which symbols the installed library offers (included by
# public_object.cmake, which applies it, and check_symbols.cmake, which
# checks installed files against it).

# Sets `out` to TRUE when the symbol, given mangled and demangled, belongs
# to the public interface: every outermost name in its demangled form that
# qualifies another or takes template arguments (in the return type, the
# parameters and template arguments too) is std, __gnu_cxx or skewreg, none
# is skewreg::table or skewreg::detail (the internal members of the public
# namespace) and no anonymous namespace is named. Unqualified names (the global OneBased views, C names) are not
# public. DW.ref.* words are reported public: they are the unwinder's hidden
# pointers and stay as the compiler made them.
function(skewreg_symbol_is_public mangled demangled out)
  set(${out} FALSE PARENT_SCOPE)
  if(mangled MATCHES "^DW\\.ref\\.")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(demangled MATCHES "\\(anonymous namespace\\)" OR demangled MATCHES "skewreg::(table|detail)::")
    return()
  endif()
  string(REGEX MATCHALL "[^A-Za-z0-9_:][A-Za-z_][A-Za-z0-9_]*(::|<)" qualifiers " ${demangled}")
  if(NOT qualifiers)
    return()
  endif()
  foreach(q IN LISTS qualifiers)
    string(REGEX REPLACE "^.(.*)(::|<)$" "\\1" q "${q}")
    if(NOT q MATCHES "^(std|__gnu_cxx|skewreg)$")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()
