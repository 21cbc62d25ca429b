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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ntfs-3g, util-linux, pkexec | policykit-1")
if(ORVKEST_GUI)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private vault: a password-protected NTFS container on the desktop")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", fonts-wqy-microhei | fonts-noto-cjk, qt6-qpa-plugins, qt6-wayland")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-translations-l10n")
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private vault: a password-protected NTFS container (command line)")
endif()
include(CPack)
