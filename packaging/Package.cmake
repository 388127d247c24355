# The Debian package of the app (`scripts/package`, or `cpack` in the build folder): what
# `cmake --install` installs by default (the app component), with the files Debian asks of
# every package, its library dependencies worked out by dpkg-shlibdeps and the programs it
# runs named by hand.

# Where libfswatch is used (not on Linux) it may live in a folder of its own; the installed
# program keeps that one folder in its RUNPATH and no build-tree folder.
if(TARGET fswatch::fswatch)
  get_filename_component(QUARLO_FSWATCH_LIBRARY_DIR ${FSWATCH_LIBRARY} DIRECTORY)
  set_target_properties(quarlo PROPERTIES INSTALL_RPATH ${QUARLO_FSWATCH_LIBRARY_DIR})
endif()

set(QUARLO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quarlo)
set(QUARLO_PACKAGING_BINARY_DIR ${CMAKE_BINARY_DIR}/packaging)
# Compressed without a time stamp, so that the same sources give the same package.
add_custom_command(OUTPUT ${QUARLO_PACKAGING_BINARY_DIR}/changelog.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARLO_PACKAGING_BINARY_DIR}
                   COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
                           > ${QUARLO_PACKAGING_BINARY_DIR}/changelog.gz
                   DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
add_custom_target(quarlo_changelog ALL DEPENDS ${QUARLO_PACKAGING_BINARY_DIR}/changelog.gz)
install(FILES ${QUARLO_PACKAGING_BINARY_DIR}/changelog.gz DESTINATION ${QUARLO_DOC_DIR}
        COMPONENT app)
install(FILES ${CMAKE_SOURCE_DIR}/resources/LICENSE RENAME copyright DESTINATION ${QUARLO_DOC_DIR}
        COMPONENT app)

# Everything the package holds, to build before packaging (scripts/package builds only this).
add_custom_target(quarlo_package_contents)
add_dependencies(quarlo_package_contents quarlo quarlo_resources quarlo_icons quarlo_man_page
                 quarlo_changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quarlo desktop companion authors")
set(CPACK_PACKAGE_CONTACT "Quarlo developers <desktop@quarlo.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray companion for Quarlo remote development boxes")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_COMPONENTS_ALL app)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME quarlo)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quarlo.io/)
# The synopsis line is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quarlo gives each user remote development machines, called boxes. This app
lives in the system tray: it lists your boxes with their live state, starts,
restarts and shuts them down, opens a shell or the web IDE, keeps SSH port
forwards to each running box open, keeps a folder in ~/Quarlo in two-way sync
with each box's workspace (unison over ssh) and manages your SSH key.")
# Libraries come from dpkg-shlibdeps; programs and plugins that are not linked are named here:
# the ssh client and unison that the launchers run, Qt's X11 platform plugin and its SVG
# support (every icon is an SVG).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client, unison, qt6-qpa-plugins, libqt6svg6")
# The access token is kept in the desktop's Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
