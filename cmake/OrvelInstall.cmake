# A system-wide installation (cmake --install), laid out the way Linux desktops look for an
# application: the program on PATH, a desktop entry, icons in the hicolor theme, AppStream
# metadata and a manual page. Desktop entry, icon, metadata, window and notifications all carry
# the bundle identifier, so the desktop groups them as one application.
#
# Such an installation is not a bundle; the update check still runs in it but never replaces
# anything (only Orvel.app bundles update themselves).

include(GNUInstallDirs)

if(NOT DEFINED ORVEL_IDENTIFIER)
  set(ORVEL_IDENTIFIER "org.ostrelia.orvel")
endif()
set(orvel_data_dir "${PROJECT_SOURCE_DIR}/data")
set(orvel_icon_dir "${PROJECT_SOURCE_DIR}/config/icons")

# The metadata names the release compiled in. Its date is the day of the build, unless
# SOURCE_DATE_EPOCH pins it (string(TIMESTAMP) honours it) for a reproducible package.
string(TIMESTAMP ORVEL_RELEASE_DATE "%Y-%m-%d" UTC)
set(ORVEL_HOMEPAGE "${ORVEL_APP_ORIGIN}")
configure_file("${orvel_data_dir}/${ORVEL_IDENTIFIER}.metainfo.xml.in"
               "${CMAKE_BINARY_DIR}/data/${ORVEL_IDENTIFIER}.metainfo.xml" @ONLY)

install(TARGETS orvel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The program library sits where the launcher looks for it: ../lib/orvel/ from bin/. A private
# library of the program, so under lib/orvel and not on the loader's search path.
install(TARGETS orvel_core LIBRARY DESTINATION lib/orvel)

install(FILES "${orvel_data_dir}/${ORVEL_IDENTIFIER}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CMAKE_BINARY_DIR}/data/${ORVEL_IDENTIFIER}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The icon theme wants one file per pixel size, named after the application.
foreach(pair IN ITEMS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 size)
  install(FILES "${orvel_icon_dir}/${source}"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
          RENAME "${ORVEL_IDENTIFIER}.png")
endforeach()

install(FILES "${orvel_data_dir}/orvel.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
