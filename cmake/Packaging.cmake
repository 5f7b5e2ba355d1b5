# What a release holds: on Windows a zip with the program, its README as text, the sample
# mail and an example scheduler task; on Linux the program in bin/ and its documents in
# share/doc/formrow, packed as a .deb and as a tarball for other distributions (the program is
# linked statically, so both run on any Linux). The version is PROJECT_VERSION, set once in
# project().
set(FORMROW_VENDOR "the formrow developers")
set(FORMROW_COPYRIGHT "Copyright (C) 2026 the formrow developers")

if(WIN32)
  set(FORMROW_MANIFEST ${CMAKE_BINARY_DIR}/formrow.exe.manifest)
  configure_file(packaging/formrow.exe.manifest.in ${FORMROW_MANIFEST} @ONLY)
  configure_file(packaging/formrow.rc.in ${CMAKE_BINARY_DIR}/formrow.rc @ONLY)
  target_sources(formrow PRIVATE ${CMAKE_BINARY_DIR}/formrow.rc)

  # Text files as a Windows editor expects them: CR LF line ends.
  foreach(document README.md CHANGELOG.md)
    file(READ ${PROJECT_SOURCE_DIR}/${document} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    get_filename_component(stem ${document} NAME_WE)
    file(WRITE ${CMAKE_BINARY_DIR}/package/${stem}.txt "${text}")
  endforeach()
  # The Task Scheduler imports task files in UTF-16, as it writes them itself.
  configure_file(packaging/formrow-task.xml.in ${CMAKE_BINARY_DIR}/formrow-task.utf8.xml @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/package/formrow-task.xml
    COMMAND iconv -f UTF-8 -t UTF-16 ${CMAKE_BINARY_DIR}/formrow-task.utf8.xml
            > ${CMAKE_BINARY_DIR}/package/formrow-task.xml
    DEPENDS ${CMAKE_BINARY_DIR}/formrow-task.utf8.xml VERBATIM)
  add_custom_target(formrow_task_xml ALL DEPENDS ${CMAKE_BINARY_DIR}/package/formrow-task.xml)

  install(TARGETS formrow RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt ${CMAKE_BINARY_DIR}/package/CHANGELOG.txt
                ${CMAKE_BINARY_DIR}/package/formrow-task.xml DESTINATION .)
  install(FILES sample/mail.txt DESTINATION sample)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME formrow-${PROJECT_VERSION}-win64)
else()
  include(GNUInstallDirs)
  install(TARGETS formrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET formrow-deliver)
    install(TARGETS formrow-deliver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/formrow)
  install(FILES sample/mail.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/formrow/sample)
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_FILE_NAME formrow-${PROJECT_VERSION}-linux-x86_64)
  # The .deb installs below /usr; the tarball holds bin/ and share/ at its top.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagePerGenerator.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FORMROW_VENDOR} <formrow@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_PACKAGE_NAME formrow)
set(CPACK_PACKAGE_VENDOR "${FORMROW_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
include(CPack)
