# Installing the desktop program, and the Debian package made from the same
# rules (cpack -G DEB). Polkit only reads its actions from /usr/share, so a
# working installation uses the prefix /usr.

install(TARGETS orvkest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/res/orvkest.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS ORVKEST_ICON_SIZES)
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/${size}x${size}/orvkest.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The policy names the installed program: pkexec starts exactly that file with
# the desktop's display when the user restarts it as root. The prefix is only
# known when installing (cmake --install --prefix, cpack), so the file is made
# then.
set(ORVKEST_POLICY_IN ${PROJECT_SOURCE_DIR}/res/org.orvkest.orvkest.policy.in)
set(ORVKEST_POLICY ${CMAKE_CURRENT_BINARY_DIR}/org.orvkest.orvkest.policy)
install(CODE "
  set(ORVKEST_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvkest\")
  configure_file(\"${ORVKEST_POLICY_IN}\" \"${ORVKEST_POLICY}\" @ONLY)
")
install(FILES ${ORVKEST_POLICY} DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# The settings key: a folder that only root may change, under the install's
# localstatedir (/var/lib/orvkest/Orv.Kest for the prefix /usr; the program
# looks there, see ORVKEST_STATE_DIR_DEFAULT). The program never creates it;
# without it nothing is remembered between runs.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/orvkest/Orv.Kest
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "orvkest")
set(CPACK_PACKAGE_VENDOR "OrvKest")
set(CPACK_PACKAGE_CONTACT "OrvKest <maintainers@orvkest.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private vault: a password-protected NTFS container on the desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program runs or shows besides its libraries: the NTFS tools of the
# drive, pkexec for the restart as root, a font with the Chinese characters.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ntfs-3g, pkexec | policykit-1, fonts-wqy-microhei | fonts-noto-cjk, util-linux, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-translations-l10n")
include(CPack)
