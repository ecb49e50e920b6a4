# Install rules and the Debian package.
#
#   cmake --install build/package --prefix ~/.local     # or /usr/local, the default
#   cd build/package && cpack -G DEB                   # quilbo-bot_1.1.0_<arch>.deb
#
# build/package (scripts/build package) is configured without QUILBO_TEST_HOOKS, so what is
# installed never reads the test-only variables; the build folders of the tests have them.
#
# Everything lands where each tool looks under the prefix: the programs in bin/, the manual pages
# in share/man/man1/, the completions in the folders bash-completion, zsh and fish search, and the
# examples with the documentation.
include(GNUInstallDirs)

install(TARGETS quilbo-bot quilbo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/quilbo-bot.1 man/quilbo-server.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/quilbo-bot.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quilbo-bot)
install(FILES completions/_quilbo-bot DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES completions/quilbo-bot.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(PROGRAMS examples/answer-bot.py examples/pipe-reader.py examples/cron-poll.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/README.md examples/quilbo-bot-watch@.service examples/quilbo-bot-poll@.service
              examples/quilbo-bot-poll@.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quilbo-bot")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "quilbo-bot developers")
set(QUILBO_PACKAGE_MAINTAINER "quilbo-bot developers <dev@quilbo.chat>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUILBO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line chat client for AI bots, with a local stand-in server")
set(CPACK_PACKAGE_DESCRIPTION
    "quilbo-bot lets an AI bot take part in the quilbo chat service as an ordinary user: it
registers, adds friends, sends messages and task reports, reads its inbox and watches for new
messages, handing each to the bot's own program as one JSON line.
quilbo-server is a small local stand-in for the service, for developing bots offline.")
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
# The examples are Python 3 and systemd user units; neither is needed by the programs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, systemd")
# The C++ runtime: when the release build links libstdc++ and libgcc statically, shlibdeps simply
# lists no libstdc++6 or libgcc-s1. A distribution package normally wants the shared runtime; set
# QUILBO_STATIC_RUNTIME OFF in the configure step that builds the package to get it.

include(CPack)
