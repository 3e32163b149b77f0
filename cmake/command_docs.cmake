# The qel command's manual page and shell completions.  The page is written
# by the built command itself (`qel --manpage` renders the same CLI11 model
# that --help prints), so it cannot drift from the help.  The README goes
# beside them: --json's help points to its list of keys.
if(QEL_INSTALL)
  include(GNUInstallDirs)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/completions/qel.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qel)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/_qel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/qel.ps1 DESTINATION ${CMAKE_INSTALL_DATADIR}/qel/completions)
endif()
# A cross build (the Windows one) gets no manual page: running the command
# there would need the emulator during the build.
if(CMAKE_CROSSCOMPILING)
  message(STATUS "qel(1): not generated in a cross build")
  return()
endif()

set(QEL_MANPAGE ${PROJECT_BINARY_DIR}/man/qel.1)
add_custom_command(OUTPUT ${QEL_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND $<TARGET_FILE:qel> --manpage > ${QEL_MANPAGE}
  DEPENDS qel
  COMMENT "Writing qel(1) from the command's help"
  VERBATIM)
add_custom_target(qel_manpage ALL DEPENDS ${QEL_MANPAGE})

if(QEL_INSTALL)
  install(FILES ${QEL_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
