# What a release holds: on Windows a zip with the program, the office's guide as README.txt,
# the licence with the notices of what is linked in, the changelog, the sample mail and an
# example scheduler task; on Linux the programs in bin/, their manual pages, and the guide,
# licence, notices, changelog, sample mail and signing script in share/doc/formrow, packed as a
# tarball by CPack (scripts/package.sh makes the .deb from the same installed files). The
# version is PROJECT_VERSION, set once in project().
set(FORMROW_VENDOR "the formrow developers")
set(FORMROW_COPYRIGHT "Copyright (C) 2026 the formrow developers")

find_program(FORMROW_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(package_files ${CMAKE_BINARY_DIR}/package)

# The notices of the software linked into the programs, read off the linked programs.
if(WIN32)
  set(notices_system windows)
  set(linked_programs formrow)
  if(TARGET formrow-fetch)
    list(APPEND linked_programs formrow-fetch)
  endif()
else()
  set(notices_system linux)
  set(linked_programs formrow)
  foreach(program formrow-deliver formrow-fetch)
    if(TARGET ${program})
      list(APPEND linked_programs ${program})
    endif()
  endforeach()
endif()
string(TOUPPER ${notices_system} notices_variable)
# Where the libraries built from Debian's sources (libcurl) were fetched, with their versions.
set(sources_of_libraries "")
if(FORMROW_SOURCES_DIR)
  set(sources_of_libraries FORMROW_SOURCES_DIR=${FORMROW_SOURCES_DIR})
endif()
add_custom_command(
  OUTPUT ${package_files}/THIRD-PARTY-NOTICES.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${package_files}
  COMMAND ${CMAKE_COMMAND} -E env FORMROW_${notices_variable}_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
          ${sources_of_libraries}
          ${FORMROW_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/release.py notices ${notices_system}
          > ${package_files}/THIRD-PARTY-NOTICES.txt
  DEPENDS ${linked_programs} ${PROJECT_SOURCE_DIR}/scripts/release.py VERBATIM)
add_custom_target(formrow_notices ALL DEPENDS ${package_files}/THIRD-PARTY-NOTICES.txt)

if(WIN32)
  # Each program's version resource and manifest.
  set(windows_programs "formrow:${PROJECT_DESCRIPTION}")
  if(TARGET formrow-fetch)
    list(APPEND windows_programs
         "formrow-fetch:Hands the form mails of an IMAP mailbox to formrow, each once")
  endif()
  foreach(entry IN LISTS windows_programs)
    string(FIND "${entry}" ":" colon)
    string(SUBSTRING "${entry}" 0 ${colon} FORMROW_PROGRAM)
    math(EXPR colon "${colon} + 1")
    string(SUBSTRING "${entry}" ${colon} -1 FORMROW_PROGRAM_DESCRIPTION)
    set(FORMROW_MANIFEST ${CMAKE_BINARY_DIR}/${FORMROW_PROGRAM}.exe.manifest)
    configure_file(packaging/formrow.exe.manifest.in ${FORMROW_MANIFEST} @ONLY)
    configure_file(packaging/formrow.rc.in ${CMAKE_BINARY_DIR}/${FORMROW_PROGRAM}.rc @ONLY)
    target_sources(${FORMROW_PROGRAM} PRIVATE ${CMAKE_BINARY_DIR}/${FORMROW_PROGRAM}.rc)
  endforeach()

  # Text files as a Windows editor expects them: CR LF line ends.
  foreach(document docs/guide.md:README.txt CHANGELOG.md:CHANGELOG.txt)
    string(REPLACE ":" ";" names ${document})
    list(GET names 0 source)
    list(GET names 1 target)
    file(READ ${PROJECT_SOURCE_DIR}/${source} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${package_files}/${target} "${text}")
  endforeach()
  # The licence, then the notices of what is linked in, with CR LF.
  add_custom_command(
    OUTPUT ${package_files}/LICENSE.txt
    COMMAND ${FORMROW_PYTHON3} -c
            "import sys; text = open(sys.argv[1]).read() + '\\n\\n' + open(sys.argv[2]).read(); open(sys.argv[3], 'w', newline='\\r\\n').write(text)"
            ${PROJECT_SOURCE_DIR}/LICENSE ${package_files}/THIRD-PARTY-NOTICES.txt
            ${package_files}/LICENSE.txt
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${package_files}/THIRD-PARTY-NOTICES.txt VERBATIM)
  add_custom_target(formrow_licence_txt ALL DEPENDS ${package_files}/LICENSE.txt)
  # The Task Scheduler imports task files in UTF-16, as it writes them itself: formrow's, started
  # once per saved mail, and formrow-fetch's, every five minutes.
  set(task_files formrow-task.xml)
  if(TARGET formrow-fetch)
    list(APPEND task_files formrow-fetch-task.xml)
  endif()
  set(packaged_tasks "")
  foreach(task IN LISTS task_files)
    configure_file(packaging/${task}.in ${CMAKE_BINARY_DIR}/${task}.utf8 @ONLY)
    add_custom_command(
      OUTPUT ${package_files}/${task}
      COMMAND iconv -f UTF-8 -t UTF-16 ${CMAKE_BINARY_DIR}/${task}.utf8 > ${package_files}/${task}
      DEPENDS ${CMAKE_BINARY_DIR}/${task}.utf8 VERBATIM)
    list(APPEND packaged_tasks ${package_files}/${task})
  endforeach()
  add_custom_target(formrow_task_xml ALL DEPENDS ${packaged_tasks})

  install(TARGETS formrow RUNTIME DESTINATION .)
  if(TARGET formrow-fetch)
    install(TARGETS formrow-fetch RUNTIME DESTINATION .)
  endif()
  install(FILES ${package_files}/README.txt ${package_files}/CHANGELOG.txt
                ${package_files}/LICENSE.txt ${packaged_tasks} DESTINATION .)
  install(FILES sample/mail.txt DESTINATION sample)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME formrow-${PROJECT_VERSION}-win64)
else()
  include(GNUInstallDirs)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/formrow)
  install(TARGETS formrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(program formrow-deliver formrow-fetch)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  # The manual pages, with the version filled in.
  foreach(page formrow.1 formrow-deliver.1 formrow-fetch.1)
    configure_file(man/${page} ${package_files}/man/${page} @ONLY)
    install(FILES ${package_files}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES docs/guide.md DESTINATION ${doc_dir} RENAME README.md)
  install(FILES CHANGELOG.md LICENSE ${package_files}/THIRD-PARTY-NOTICES.txt
          DESTINATION ${doc_dir})
  install(FILES scripts/sign-windows.sh DESTINATION ${doc_dir})
  install(FILES sample/mail.txt DESTINATION ${doc_dir}/sample)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME formrow-${PROJECT_VERSION}-linux-x86_64)
endif()

set(CPACK_PACKAGE_NAME formrow)
set(CPACK_PACKAGE_VENDOR "${FORMROW_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
include(CPack)
