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
if(NOT EXISTS ${FORMROW_CURL_DIR}/lib/libcurl.a)
  message(STATUS "Building libcurl for ${curl_system} into ${FORMROW_CURL_DIR} (a few minutes, once)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-curl.sh ${curl_system}
            ${FORMROW_SOURCES_DIR} ${FORMROW_CURL_DIR}
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "scripts/build-curl.sh ${curl_system} failed")
  endif()
endif()

add_library(formrow_curl INTERFACE)
target_include_directories(formrow_curl SYSTEM INTERFACE ${FORMROW_CURL_DIR}/include)
target_compile_definitions(formrow_curl INTERFACE CURL_STATICLIB)
if(WIN32)
  target_link_libraries(formrow_curl INTERFACE ${FORMROW_CURL_DIR}/lib/libcurl.a ws2_32 crypt32
                        bcrypt secur32 iphlpapi)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(formrow_curl INTERFACE ${FORMROW_CURL_DIR}/lib/libcurl.a OpenSSL::SSL
                        OpenSSL::Crypto Threads::Threads)
endif()
