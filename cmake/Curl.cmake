# libcurl for formrow-fetch, built from Debian's source package by scripts/build-curl.sh (run
# here when it is not built yet): IMAP over TLS, as a static library. Defines formrow_curl.
set(FORMROW_SOURCES_DIR ${PROJECT_SOURCE_DIR}/build/sources CACHE PATH
    "Where Debian's source packages of the libraries the build compiles are fetched to")
if(WIN32)
  set(curl_system windows)
else()
  set(curl_system linux)
endif()
set(FORMROW_CURL_DIR ${PROJECT_SOURCE_DIR}/build/curl/${curl_system} CACHE PATH
    "Where scripts/build-curl.sh puts the built libcurl")
# The script does nothing when the library is built already with its options (a few minutes
# the first time).
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-curl.sh ${curl_system}
          ${FORMROW_SOURCES_DIR} ${FORMROW_CURL_DIR}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "scripts/build-curl.sh ${curl_system} failed")
endif()

add_library(formrow_curl INTERFACE)
target_include_directories(formrow_curl SYSTEM INTERFACE ${FORMROW_CURL_DIR}/include)
target_compile_definitions(formrow_curl INTERFACE CURL_STATICLIB)
if(WIN32)
  target_link_libraries(formrow_curl INTERFACE ${FORMROW_CURL_DIR}/lib/libcurl.a ws2_32 crypt32
                        bcrypt secur32 iphlpapi)
else()
  find_package(Threads REQUIRED)
  # c-ares resolves the names: Debian's static library (libc-ares-dev).
  find_library(FORMROW_CARES_LIBRARY NAMES libcares.a REQUIRED)
  target_link_libraries(formrow_curl INTERFACE ${FORMROW_CURL_DIR}/lib/libcurl.a
                        ${FORMROW_CARES_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
