# The installed library: one archive libskewreg.a holding the objects of the
# library's rooms joined into one relocatable object whose only global
# symbols are the public interface's (cmake/public_object.cmake), and, with
# SKEWREG_SHARED, a shared object libskewreg.so.MAJOR made from the same
# object; the headers include/skewreg/*.hpp; a CMake package
# (find_package(skewreg) gives skewreg::skewreg, the archive, and
# skewreg::skewreg_shared when installed) and a pkg-config file. The
# program's own front ends, tests and Python module link the rooms' archives
# directly and are not affected.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

option(SKEWREG_SHARED "Also build and install the library as a shared object (libskewreg.so)" OFF)

# The library's rooms: skewreg_fit and every archive of the project it links,
# directly or through another room (skewreg_links_of, cmake/rooms.cmake).
skewreg_links_of(skewreg_fit _fit_links)
set(SKEWREG_LIBRARY_ROOMS skewreg_fit)
foreach(link IN LISTS _fit_links)
  if(TARGET ${link})
    get_target_property(_type ${link} TYPE)
    get_target_property(_imported ${link} IMPORTED)
    if(_type STREQUAL "STATIC_LIBRARY" AND NOT _imported)
      list(APPEND SKEWREG_LIBRARY_ROOMS ${link})
    endif()
  endif()
endforeach()
# Constants of inline linkage as plain weak symbols rather than GNU unique
# ones, so that the internal ones can be made local with the rest.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(room IN LISTS SKEWREG_LIBRARY_ROOMS)
    target_compile_options(${room} PRIVATE -fno-gnu-unique)
  endforeach()
endif()

set(_archives "")
foreach(room IN LISTS SKEWREG_LIBRARY_ROOMS)
  list(APPEND _archives "$<TARGET_FILE:${room}>")
endforeach()
set(SKEWREG_PUBLIC_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/skewreg_public.o)
add_custom_command(
  OUTPUT ${SKEWREG_PUBLIC_OBJECT}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${SKEWREG_PUBLIC_OBJECT} "-DARCHIVES=$<JOIN:${_archives},|>"
          -DLINKER=${CMAKE_LINKER} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY}
          -DREADELF=${CMAKE_READELF}
          -P ${PROJECT_SOURCE_DIR}/cmake/public_object.cmake
  DEPENDS ${SKEWREG_LIBRARY_ROOMS} ${PROJECT_SOURCE_DIR}/cmake/public_object.cmake
          ${PROJECT_SOURCE_DIR}/cmake/public_symbols.cmake
  COMMENT "Joining the library's rooms into one object with the public symbols only"
  VERBATIM)
set_source_files_properties(${SKEWREG_PUBLIC_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
# One target makes the object, so the archive and the shared object, which
# both list it, never make it at the same time.
add_custom_target(skewreg_public_object DEPENDS ${SKEWREG_PUBLIC_OBJECT})

set(SKEWREG_INSTALLED_LIBRARIES skewreg_static)
add_library(skewreg_static STATIC ${SKEWREG_PUBLIC_OBJECT})
add_library(skewreg::skewreg ALIAS skewreg_static)
if(SKEWREG_SHARED)
  list(APPEND SKEWREG_INSTALLED_LIBRARIES skewreg_shared)
  add_library(skewreg_shared SHARED ${SKEWREG_PUBLIC_OBJECT})
  add_library(skewreg::skewreg_shared ALIAS skewreg_shared)
  set_target_properties(skewreg_shared PROPERTIES
    EXPORT_NAME skewreg_shared VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_link_options(skewreg_shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(skewreg_static PROPERTIES EXPORT_NAME skewreg)
foreach(lib IN LISTS SKEWREG_INSTALLED_LIBRARIES)
  add_dependencies(${lib} skewreg_public_object)
  set_target_properties(${lib} PROPERTIES
    OUTPUT_NAME skewreg LINKER_LANGUAGE CXX
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${lib} INTERFACE cxx_std_20)
endforeach()
# What the library's rooms need from outside the project (zlib for gzip
# tables): the archive hands it on, the shared object links it.
target_link_libraries(skewreg_static INTERFACE Threads::Threads ZLIB::ZLIB)
if(SKEWREG_SHARED)
  target_link_libraries(skewreg_shared PRIVATE Threads::Threads ZLIB::ZLIB)
endif()

install(TARGETS skewreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${SKEWREG_INSTALLED_LIBRARIES} EXPORT skewregTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/skewreg DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT skewregTargets NAMESPACE skewreg:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/skewreg)
configure_package_config_file(cmake/skewregConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/skewregConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/skewreg)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/skewregConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/skewregConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/skewregConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/skewreg)

# pkg-config: the paths relative to the file's own folder, climbing one
# level per component of the library folder (lib, lib64 or Debian's
# lib/x86_64-linux-gnu), so the installed tree can be moved; absolute
# library or header folders are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SKEWREG_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(SKEWREG_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(SKEWREG_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(SKEWREG_PC_PREFIX "\${pcfiledir}/${_up}")
  set(SKEWREG_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(SKEWREG_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/skewreg.pc.in ${CMAKE_CURRENT_BINARY_DIR}/skewreg.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/skewreg.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
