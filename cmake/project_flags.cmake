# The compile and link flags of the project's own targets, given to each
# target (not written into the cache or the global flags), so a target added
# anywhere in the tree gets them and a program that includes the installed
# headers is not handed them.
#
# Plain IEEE double arithmetic in the order the code writes it, on every
# machine: no contraction into fused multiply-adds, no fast-math, no
# machine-specific instruction sets. Warnings -Wall -Wextra -Wpedantic, made
# errors with SKEWREG_WERROR (.ci/run sets it). -Wshadow and
# -Wconversion are left out: most of what they report is GoogleTest's
# parameter-name macros and the minimizer's named subscripts, which shadow
# by design, and size-to-double conversions in the tests.

# SKEWREG_WERROR's default comes from the environment variable of that name,
# so CI makes warnings errors while running the README's commands as written.
option(SKEWREG_WERROR "Treat compiler warnings in the project's own sources as errors" "$ENV{SKEWREG_WERROR}")
option(SKEWREG_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SKEWREG_TSAN "Build with ThreadSanitizer" OFF)

set(SKEWREG_PROJECT_COMPILE_OPTIONS -ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic)
set(SKEWREG_PROJECT_LINK_OPTIONS "")
if(SKEWREG_WERROR)
  list(APPEND SKEWREG_PROJECT_COMPILE_OPTIONS -Werror)
endif()
if(SKEWREG_SANITIZE)
  list(APPEND SKEWREG_PROJECT_COMPILE_OPTIONS
       -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  list(APPEND SKEWREG_PROJECT_LINK_OPTIONS -fsanitize=address,undefined)
endif()
if(SKEWREG_TSAN)
  list(APPEND SKEWREG_PROJECT_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer -O1)
  list(APPEND SKEWREG_PROJECT_LINK_OPTIONS -fsanitize=thread)
endif()

# Gives the flags above to every target that compiles or links code, in
# `dir` and the folders below it (called once, at the end of the top-level
# CMakeLists.txt, when every target exists). They are the targets' own
# (PRIVATE): nothing reaches the installed package's interface.
function(skewreg_apply_project_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${SKEWREG_PROJECT_COMPILE_OPTIONS})
      if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
        target_link_options(${target} PRIVATE ${SKEWREG_PROJECT_LINK_OPTIONS})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    skewreg_apply_project_flags(${subdir})
  endforeach()
endfunction()
