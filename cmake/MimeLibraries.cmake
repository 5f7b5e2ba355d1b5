# GLib and GMime for formrow-deliver, linked in statically: GLib as built by
# scripts/build-mime-libraries.sh (run here when its folder is not there yet), GMime compiled
# here from its Debian source, without its cryptography. Defines the target formrow_gmime.
set(FORMROW_MIME_DIR ${PROJECT_SOURCE_DIR}/build/mime CACHE PATH
    "Where scripts/build-mime-libraries.sh puts the sources of GLib and GMime and the built GLib")
if(NOT EXISTS ${FORMROW_MIME_DIR}/versions.txt)
  message(STATUS "Building GLib and fetching GMime into ${FORMROW_MIME_DIR} (a few minutes, once)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-mime-libraries.sh ${FORMROW_MIME_DIR}
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "scripts/build-mime-libraries.sh ${FORMROW_MIME_DIR} failed")
  endif()
endif()

# Lines "package version folder" (folder relative to FORMROW_MIME_DIR).
file(STRINGS ${FORMROW_MIME_DIR}/versions.txt mime_versions)
foreach(line IN LISTS mime_versions)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 package)
  list(GET fields 1 version)
  list(GET fields 2 folder)
  string(MAKE_C_IDENTIFIER ${package} id)
  set(FORMROW_${id}_VERSION ${version})
  set(FORMROW_${id}_SOURCE ${FORMROW_MIME_DIR}/${folder})
endforeach()
set(FORMROW_MIME_VERSIONS_FILE ${FORMROW_MIME_DIR}/versions.txt)

# GLib, statically, with what its static libraries need of the system (pcre2, libffi, zlib).
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${FORMROW_MIME_DIR}/prefix/lib/pkgconfig)
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
pkg_check_modules(FORMROW_GIO REQUIRED gio-2.0)
set(glib_link "")
foreach(library IN LISTS FORMROW_GIO_STATIC_LIBRARIES)
  if(EXISTS ${FORMROW_MIME_DIR}/prefix/lib/lib${library}.a)
    list(APPEND glib_link ${FORMROW_MIME_DIR}/prefix/lib/lib${library}.a)
  elseif(NOT library STREQUAL "pthread")
    list(APPEND glib_link ${library})
  endif()
endforeach()
find_package(Threads REQUIRED)

# GMime's own sources, as its Makefile.am lists them for the library.
file(READ ${FORMROW_gmime_SOURCE}/gmime/Makefile.am gmime_makefile)
string(REGEX MATCH "libgmime_3_0_la_SOURCES =[^\n]*\n([^\n]*\\\\\n)*[^\n]*\n" gmime_list
       "${gmime_makefile}")
string(REGEX MATCHALL "[a-z0-9-]+\\.c" gmime_sources "${gmime_list}")
list(TRANSFORM gmime_sources PREPEND ${FORMROW_gmime_SOURCE}/gmime/)
list(APPEND gmime_sources ${FORMROW_gmime_SOURCE}/util/gtrie.c ${FORMROW_gmime_SOURCE}/util/packed.c
     ${FORMROW_gmime_SOURCE}/util/url-scanner.c)

# What its configure script would find on Linux; no crypto, no IDN, no host name look-ups.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ ${FORMROW_gmime_VERSION})
set(GMIME_MAJOR_VERSION ${CMAKE_MATCH_1})
set(GMIME_MINOR_VERSION ${CMAKE_MATCH_2})
set(GMIME_MICRO_VERSION ${CMAKE_MATCH_3})
math(EXPR GMIME_BINARY_AGE "100 * ${GMIME_MINOR_VERSION} + ${GMIME_MICRO_VERSION}")
set(GMIME_INTERFACE_AGE 0)
set(gmime_generated ${CMAKE_BINARY_DIR}/gmime-generated)
configure_file(${FORMROW_gmime_SOURCE}/gmime/gmime-version.h.in
               ${gmime_generated}/gmime/gmime-version.h @ONLY)
file(WRITE ${gmime_generated}/config.h [=[
#define HAVE_SYS_PARAM_H 1
#define HAVE_SYS_MMAN_H 1
#define HAVE_MMAP 1
#define HAVE_MUNMAP 1
#define HAVE_MSYNC 1
#define HAVE_FSYNC 1
#define HAVE_CODESET 1
#define HAVE_TIMEZONE 1
]=])

add_library(formrow_gmime STATIC ${gmime_sources})
target_compile_definitions(formrow_gmime PRIVATE HAVE_CONFIG_H G_LOG_DOMAIN="gmime")
target_include_directories(formrow_gmime PRIVATE ${gmime_generated} ${FORMROW_gmime_SOURCE}/util)
target_include_directories(formrow_gmime SYSTEM PUBLIC ${gmime_generated} ${FORMROW_gmime_SOURCE}
                           ${FORMROW_GIO_STATIC_INCLUDE_DIRS})
# Not our code: its warnings are not ours to fix.
target_compile_options(formrow_gmime PRIVATE -w)
target_link_libraries(formrow_gmime PUBLIC ${glib_link} Threads::Threads)
set_target_properties(formrow_gmime PROPERTIES POSITION_INDEPENDENT_CODE ON)
