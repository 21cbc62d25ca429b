# SPDX-License-Identifier: GPL-3.0-or-later
# Installing what this build made, and the Debian package made from the same
# rules (cpack -G DEB): the command line and the root helper's polkit action
# always, the desktop program and its files only with ORVKEST_GUI. Polkit only
# reads its actions from /usr/share, so a working installation uses the prefix
# /usr (the default here).

install(TARGETS orvkest-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS orvkest-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvkest)

# The settings key: a folder that only root may change, under the install's
# localstatedir (/var/lib/orvkest/Orv.Kest for the prefix /usr; the program
# looks there, see ORVKEST_STATE_DIR_DEFAULT). The program never creates it;
# without it nothing is remembered between runs.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/orvkest/Orv.Kest
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The machine-wide lock folder /run/orvkest, made at boot by systemd-tmpfiles
# (and at once by the Debian package's postinst).
install(FILES ${PROJECT_SOURCE_DIR}/cmake/orvkest.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME orvkest.conf)

# The root helper's polkit action, for every build: the command line and the
# desktop program, run by a user, start the helper through pkexec, and pkexec
# finds the action by the helper's installed path. The file is made when
# installing, when the prefix is known. The desktop program itself runs as the
# user and needs no action of its own.
set(ORVKEST_HELPER_POLICY_IN ${PROJECT_SOURCE_DIR}/res/org.orvkest.helper.policy.in)
set(ORVKEST_HELPER_POLICY ${CMAKE_CURRENT_BINARY_DIR}/org.orvkest.helper.policy)
install(CODE "
  set(ORVKEST_HELPER_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/orvkest/orvkest-helper\")
  configure_file(\"${ORVKEST_HELPER_POLICY_IN}\" \"${ORVKEST_HELPER_POLICY}\" @ONLY)
")
install(FILES ${ORVKEST_HELPER_POLICY} DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# The same action for the build tree, naming the helper this build makes: the
# polkit tests install it for the time of a test (tests/polkit/with-polkit.sh).
# This file is read after every folder, so the helper target is known here if
# the build has one; without it the path is where the helper folder puts it.
if(TARGET orvkest-helper)
  set(ORVKEST_HELPER_BINARY "$<TARGET_FILE:orvkest-helper>")
else()
  set(ORVKEST_HELPER_BINARY "${PROJECT_BINARY_DIR}/helper/orvkest-helper")
endif()
configure_file(${ORVKEST_HELPER_POLICY_IN}
  ${PROJECT_BINARY_DIR}/res/org.orvkest.helper.policy.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/res/org.orvkest.helper.policy
  INPUT ${PROJECT_BINARY_DIR}/res/org.orvkest.helper.policy.gen)

if(ORVKEST_GUI)
  install(TARGETS orvkest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  install(FILES ${PROJECT_SOURCE_DIR}/res/org.orvkest.OrvKest.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size IN LISTS ORVKEST_ICON_SIZES)
    install(FILES ${PROJECT_SOURCE_DIR}/res/icons/${size}x${size}/orvkest.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/scalable/orvkest.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/symbolic/orvkest-symbolic.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)
  # What software centres show of the desktop program (AppStream).
  install(FILES ${PROJECT_SOURCE_DIR}/res/org.orvkest.OrvKest.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# Bash completion of orvkest-cli's commands, options and config keys.
install(FILES ${PROJECT_SOURCE_DIR}/res/completion/orvkest-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The man pages orvkest-cli(1) and orvkest(1), made at build time from the
# programs' own --help and --version (packaging/manpage.cmake). The programs
# must run on the building machine, so a cross build and a machine without
# help2man get none, and say so. A sanitized build is never packaged and
# makes none either.
find_program(ORVKEST_HELP2MAN help2man)
find_program(ORVKEST_GZIP gzip)
set(ORVKEST_MAN_PROGRAMS orvkest-cli)
if(ORVKEST_GUI)
  list(APPEND ORVKEST_MAN_PROGRAMS orvkest)
endif()
if(ORVKEST_SANITIZE)
  message(STATUS "No man pages in a sanitized build")
elseif(CMAKE_CROSSCOMPILING)
  message(STATUS "No man pages: the programs of a cross build do not run here")
elseif(NOT ORVKEST_HELP2MAN OR NOT ORVKEST_GZIP)
  message(STATUS "No man pages: help2man or gzip is missing (scripts/deps.sh installs them)")
else()
  foreach(program IN LISTS ORVKEST_MAN_PROGRAMS)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    set(stamp ${PROJECT_BINARY_DIR}/man/${program}.1.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND}
        -DPROGRAM=$<TARGET_FILE:${program}>
        -DINCLUDE=${PROJECT_SOURCE_DIR}/packaging/${program}.h2m
        -DHELP2MAN=${ORVKEST_HELP2MAN} -DGZIP=${ORVKEST_GZIP}
        -DOUTPUT=${page} -DSTAMP=${stamp}
        -P ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
        ${PROJECT_SOURCE_DIR}/packaging/${program}.h2m
      COMMENT "Making the man page ${program}(1)"
      VERBATIM)
    add_custom_target(${program}-man ALL DEPENDS ${stamp})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
  endforeach()
endif()

# The licence in Debian's machine-readable form and the changelog, in the
# package's own documentation folder (share/doc/orvkest, not the project
# name's share/doc/OrvKest). The changelog is in Debian's format and carries
# this build's version; the package has no upstream source apart from itself
# (a native package, version without a Debian revision), so Debian names it
# changelog.gz rather than changelog.Debian.gz. It is compressed the way
# Debian wants it: gzip -9n, no name, no time stamp.
set(ORVKEST_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/orvkest)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  DESTINATION ${ORVKEST_PACKAGE_DOCDIR})
set(ORVKEST_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${ORVKEST_CHANGELOG} @ONLY)
if(ORVKEST_GZIP)
  execute_process(COMMAND ${ORVKEST_GZIP} -9nkf ${ORVKEST_CHANGELOG}
    RESULT_VARIABLE ORVKEST_CHANGELOG_GZIP_RESULT)
  if(ORVKEST_CHANGELOG_GZIP_RESULT EQUAL 0)
    install(FILES ${ORVKEST_CHANGELOG}.gz DESTINATION ${ORVKEST_PACKAGE_DOCDIR})
  else()
    message(STATUS "No changelog: gzip failed (${ORVKEST_CHANGELOG_GZIP_RESULT})")
  endif()
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "orvkest")
set(CPACK_PACKAGE_VENDOR "OrvKest")
set(CPACK_PACKAGE_CONTACT "OrvKest <maintainers@orvkest.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package lands where this build looks for its settings folder.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What the programs run or show besides their libraries: the NTFS tools of the
# drive and pkexec, which starts the root helper; for the desktop program also
# a font with the Chinese characters and Qt's platform plugins, Wayland's
# among them (on a Wayland session the program's windows are native ones).
# util-linux is essential, so only a version makes its dependency mean
# something: 2.38 is Debian 12's.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ntfs-3g, util-linux (>= 2.38), pkexec | policykit-1")
if(ORVKEST_GUI)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private vault: a password-protected NTFS container on the desktop")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", fonts-wqy-microhei | fonts-noto-cjk, qt6-qpa-plugins, qt6-wayland")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-translations-l10n")
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private vault: a password-protected NTFS container (command line)")
endif()
# The extended description, below the summary line; an empty line starts a
# new paragraph.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"OrvKest keeps private files in a password-protected vault: a sparse image
file holding an NTFS volume. Given the vault's password, the image file is
attached through the loop driver and its volume is mounted for the user on
a drive folder (/media/B by default); closing the vault unmounts and
detaches it again. A vault can also be encrypted with LUKS2 (dm-crypt).
")
if(ORVKEST_GUI)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
"
The tray program orvkest opens and closes the vault from its menu or with
global shortcuts, and can close it by itself when the screen locks, the
computer sleeps, the user logs out or after a time without use. The command
line orvkest-cli does the same from a terminal and also checks, repairs,
resizes and compacts vaults.
")
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
"
The command line orvkest-cli opens, closes, checks, repairs, resizes and
compacts vaults.
")
endif()
set(CPACK_PACKAGE_HOMEPAGE_URL "https://orvkest.org/")
# The packaged programs without their symbols. (CMake 3.25's debug package,
# CPACK_DEBIAN_DEBUGINFO_PACKAGE, lists build paths in its md5sums, which
# lintian rejects, so there is none.)
set(CPACK_STRIP_FILES ON)
include(CPack)
