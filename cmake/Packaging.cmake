# The Debian package: the program, its core module, the menu entry (written
# by the program's own entry writer, so its Exec line is the one a start
# registers), icons in the hicolor theme, AppStream metadata, a manual page
# and the copyright file. Depends come from dpkg-shlibdeps over the binaries,
# plus the GStreamer plugins the call engine loads by name at run time.
set(LORVANE_IDENTIFIER app.lorvane.desktop)  # as app_config.h's identifier
set(pkg_dir "${CMAKE_BINARY_DIR}/packaging")
set(pkg_src "${CMAKE_SOURCE_DIR}/packaging")
set(pkg_prefix /usr)

add_executable(lorvane-desktop-entry "${CMAKE_SOURCE_DIR}/src/tools/desktop_entry_main.cpp")
target_link_libraries(lorvane-desktop-entry PRIVATE lorvane-shell)
set(desktop_file "${pkg_dir}/${LORVANE_IDENTIFIER}.desktop")
add_custom_command(OUTPUT "${desktop_file}"
  COMMAND lorvane-desktop-entry "${pkg_prefix}/bin/lorvane" "${desktop_file}"
  DEPENDS lorvane-desktop-entry VERBATIM)

find_program(LORVANE_RSVG rsvg-convert REQUIRED)
set(icon_sizes 16 24 32 48 64 128 256 512)
set(icon_files)
foreach(size ${icon_sizes})
  set(png "${pkg_dir}/icons/${size}/${LORVANE_IDENTIFIER}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${pkg_dir}/icons/${size}"
    COMMAND ${LORVANE_RSVG} -w ${size} -h ${size} -o "${png}" "${pkg_src}/lorvane.svg"
    DEPENDS "${pkg_src}/lorvane.svg" VERBATIM)
  list(APPEND icon_files "${png}")
  install(FILES "${png}" DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES "${pkg_src}/lorvane.svg" DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${LORVANE_IDENTIFIER}.svg)

# The release date is the build's (SOURCE_DATE_EPOCH when set, for a build
# that gives the same bytes twice).
string(TIMESTAMP LORVANE_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP LORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${pkg_src}/${LORVANE_IDENTIFIER}.metainfo.xml.in"
               "${pkg_dir}/${LORVANE_IDENTIFIER}.metainfo.xml" @ONLY)

# Debian wants both compressed to the maximum, without a time stamp.
find_program(LORVANE_GZIP gzip REQUIRED)
set(man_gz "${pkg_dir}/lorvane.1.gz")
set(changelog_gz "${pkg_dir}/changelog.gz")
configure_file("${pkg_src}/changelog.in" "${pkg_dir}/changelog" @ONLY)
add_custom_command(OUTPUT "${man_gz}"
  COMMAND ${LORVANE_GZIP} -9nc "${pkg_src}/lorvane.1" > "${man_gz}"
  DEPENDS "${pkg_src}/lorvane.1")
add_custom_command(OUTPUT "${changelog_gz}"
  COMMAND ${LORVANE_GZIP} -9nc "${pkg_dir}/changelog" > "${changelog_gz}"
  DEPENDS "${pkg_dir}/changelog")
add_custom_target(lorvane-package-files ALL
  DEPENDS "${desktop_file}" ${icon_files} "${man_gz}" "${changelog_gz}")

install(TARGETS lorvane RUNTIME DESTINATION bin)
# A private folder under the multiarch one: dlopened by path, so the package
# needs no ldconfig run.
install(TARGETS lorvane-core-module LIBRARY DESTINATION lib/${CMAKE_LIBRARY_ARCHITECTURE}/lorvane)
install(FILES "${desktop_file}" DESTINATION share/applications)
install(FILES "${pkg_src}/gtk-settings.ini" DESTINATION share/lorvane/xdg/gtk-3.0 RENAME settings.ini)
install(FILES "${pkg_dir}/${LORVANE_IDENTIFIER}.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${man_gz}" DESTINATION share/man/man1)
install(FILES "${pkg_src}/copyright" "${changelog_gz}" DESTINATION share/doc/lorvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorvane)
set(CPACK_PACKAGE_VERSION "${LORVANE_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Lorvane Labs <releases@lorvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Gostavel messenger")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lorvane is a desktop client for Gostavel, a federated messaging protocol in
which messages, files and voice calls are end-to-end encrypted and the
homeserver carries sealed bytes only. It keeps several accounts side by side,
shows system notifications and updates itself from signed releases.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lorvane.app/")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${pkg_prefix}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded by name when a call starts, so no linker sees them: webrtcbin with
# its DTLS and SRTP elements (bad), the RTP payloader and session manager
# (good), ICE (nice), and the base elements they negotiate through.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# Installing an update asks for the password through polkit; profile keys
# live in a Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, gnome-keyring | kwalletmanager")
# Directories that exist on every system stay root-owned 0755 in the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# The package built for users and installed into a clean Debian 12 root. It
# builds a second tree of its own (the program without test switches), so it
# starts first and may take long; most of its time is apt and dpkg waiting on
# the network and the disk, so it holds one of ctest's slots only.
lv_add_script_test(package-deb package "${CMAKE_SOURCE_DIR}/packaging/tests/package-test" "${CMAKE_BINARY_DIR}")
if(TEST package-deb)
  set_tests_properties(package-deb PROPERTIES TIMEOUT 2700 COST 2000 SKIP_RETURN_CODE 77)
endif()

# --version and --help answer without a display, before GTK starts.
add_test(NAME program-version COMMAND env -u DISPLAY -u WAYLAND_DISPLAY $<TARGET_FILE:lorvane> --version)
add_test(NAME program-help COMMAND env -u DISPLAY -u WAYLAND_DISPLAY $<TARGET_FILE:lorvane> --help)
set_tests_properties(program-version PROPERTIES LABELS e2e PASS_REGULAR_EXPRESSION "^Lorvane ${LORVANE_VERSION}\n$")
set_tests_properties(program-help PROPERTIES LABELS e2e PASS_REGULAR_EXPRESSION "^Usage: lorvane \\[LINK\\]\n.*--version")
