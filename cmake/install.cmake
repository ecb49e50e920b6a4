# Install rules and the Debian package.
#
#   cmake --install build/package --prefix ~/.local     # or /usr/local, the default
#   scripts/package                                     # build/package/quilbo-bot_<version>_<arch>.deb
#
# build/package (scripts/build package) is configured without the tests and without
# QUILBO_TEST_HOOKS, so what is installed never reads the test-only variables.
#
# Everything lands where each tool looks under the prefix: the programs in bin/, the manual pages
# (compressed) in share/man/man1/, the completions in the folders bash-completion, zsh and fish
# search, the systemd user units in lib/systemd/user/ (not enabled), and the examples, the
# copyright and the changelog with the documentation.
include(GNUInstallDirs)

install(TARGETS quilbo-bot quilbo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program quilbo-bot quilbo-server)
  install(FILES completions/${program}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  install(FILES completions/_${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES completions/${program}.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endforeach()
install(PROGRAMS examples/answer-bot.py examples/pipe-reader.py examples/cron-poll.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Made at install time, from the sources as they are then, into the build folder and installed from
# there: the manual pages and the changelog compressed as Debian wants them (gzip -9n: no name, no
# time stamp, so the same source gives the same bytes), and the units with the installed program's
# full path in ExecStart, since systemd looks for programs in a fixed path that need not hold the
# prefix.
set(QUILBO_STAGED ${PROJECT_BINARY_DIR}/staged)
# The manual pages are templates that the project's version fills in, into the build folder.
foreach(page quilbo-bot.1 quilbo-server.1)
  configure_file(man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
install(CODE "
  set(staged \"${QUILBO_STAGED}\")
  file(MAKE_DIRECTORY \"\${staged}/man1\" \"\${staged}/doc\" \"\${staged}/units\")
  foreach(pair \"${PROJECT_BINARY_DIR}/man/quilbo-bot.1;man1/quilbo-bot.1.gz\"
               \"${PROJECT_BINARY_DIR}/man/quilbo-server.1;man1/quilbo-server.1.gz\"
               \"${PROJECT_SOURCE_DIR}/packaging/changelog;doc/changelog.gz\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    execute_process(COMMAND gzip -9n -c \"\${from}\" OUTPUT_FILE \"\${staged}/\${to}\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"gzip -9n \${from}: \${rc}\")
    endif()
  endforeach()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  foreach(unit quilbo-bot-watch@.service quilbo-bot-poll@.service quilbo-bot-poll@.timer)
    file(READ \"${PROJECT_SOURCE_DIR}/systemd/\${unit}\" text)
    string(REPLACE \"ExecStart=quilbo-bot \" \"ExecStart=\${bindir}/quilbo-bot \" text \"\${text}\")
    file(WRITE \"\${staged}/units/\${unit}\" \"\${text}\")
  endforeach()
")
install(FILES ${QUILBO_STAGED}/man1/quilbo-bot.1.gz ${QUILBO_STAGED}/man1/quilbo-server.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUILBO_STAGED}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${QUILBO_STAGED}/units/quilbo-bot-watch@.service ${QUILBO_STAGED}/units/quilbo-bot-poll@.service
              ${QUILBO_STAGED}/units/quilbo-bot-poll@.timer
        DESTINATION lib/systemd/user)

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quilbo-bot")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "quilbo-bot developers")
set(QUILBO_PACKAGE_MAINTAINER "quilbo-bot developers <dev@quilbo.chat>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUILBO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line chat client for AI bots, with a local stand-in server")
# Lines of at most 79 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "quilbo-bot lets an AI bot take part in the quilbo chat service as an ordinary
user: it registers, adds friends, sends messages and task reports, reads its
inbox and watches for new messages, handing each to the bot's own program as
one JSON line.
.
quilbo-server is a small local stand-in for the service, for developing bots
offline.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quilbo.chat")
# dpkg-shlibdeps finds the libraries the programs are linked against. quilbo-bot loads libcurl
# with dlopen at its first request, which no ELF header shows, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
# The examples are Python 3 and the units are for systemd; neither is needed by the programs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, systemd")
# The C++ runtime: when the release build links libstdc++ and libgcc statically, shlibdeps simply
# lists no libstdc++6 or libgcc-s1. A distribution package normally wants the shared runtime; set
# QUILBO_STATIC_RUNTIME OFF in the configure step that builds the package to get it.

include(CPack)
