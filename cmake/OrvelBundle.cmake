# The application bundle and its release archive.
#
# On every system Orvel ships as a bundle with the macOS layout, which self-update replaces as a
# whole:
#
#   Orvel.app/Contents/MacOS/orvel            the executable (always this name), a small launcher
#   Orvel.app/Contents/MacOS/lib*-core.so     the program library the launcher loads
#   Orvel.app/Contents/Resources/icons/*.png  the icons from config/icons, and again as
#     icons/hicolor/<size>/apps/<identifier>.png  the window's icon, found by the icon theme
#   Orvel.app/Contents/Info                   name, identifier, version, executable (key=value)
#
# The release archive Orvel.app.tar.gz is a gzip-compressed tar whose single top-level directory
# is Orvel.app, the form the installer expects.
#
# orvel_bundle(<target> <exe_target> <bundle_dir_name> [VERSION <version>])
#   <target> assembles <build>/bundle/<bundle_dir_name>/Orvel.app from <exe_target>;
#   <target>_archive packs it into <build>/bundle/<bundle_dir_name>/Orvel.app.tar.gz.
#
# This file is also the script that assembles a bundle (cmake -P), so the layout is written in
# one place.

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(input ORVEL_EXE ORVEL_CORE ORVEL_APP ORVEL_ICON_DIR ORVEL_IDENTIFIER ORVEL_VERSION)
    if(NOT DEFINED ${input})
      message(FATAL_ERROR "OrvelBundle.cmake: ${input} is not set")
    endif()
  endforeach()
  # Start from nothing, so that files dropped from the build do not linger in the bundle.
  file(REMOVE_RECURSE "${ORVEL_APP}")
  file(MAKE_DIRECTORY "${ORVEL_APP}/Contents/MacOS" "${ORVEL_APP}/Contents/Resources/icons")
  file(COPY_FILE "${ORVEL_EXE}" "${ORVEL_APP}/Contents/MacOS/orvel")
  get_filename_component(core_name "${ORVEL_CORE}" NAME)
  file(COPY_FILE "${ORVEL_CORE}" "${ORVEL_APP}/Contents/MacOS/${core_name}")
  file(CHMOD "${ORVEL_APP}/Contents/MacOS/orvel" "${ORVEL_APP}/Contents/MacOS/${core_name}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
  file(GLOB icons "${ORVEL_ICON_DIR}/*.png")
  file(COPY ${icons} DESTINATION "${ORVEL_APP}/Contents/Resources/icons"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The window names its icon by the identifier; the program adds this folder to the icon
  # theme's search path, where the icon is found in the same hicolor layout an installation
  # uses (the theme reads the layout from the system's hicolor index).
  foreach(pair IN ITEMS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 size)
    file(MAKE_DIRECTORY "${ORVEL_APP}/Contents/Resources/icons/hicolor/${size}/apps")
    file(COPY_FILE "${ORVEL_ICON_DIR}/${source}"
         "${ORVEL_APP}/Contents/Resources/icons/hicolor/${size}/apps/${ORVEL_IDENTIFIER}.png")
  endforeach()
  file(WRITE "${ORVEL_APP}/Contents/Info"
       "name=Orvel\n"
       "identifier=${ORVEL_IDENTIFIER}\n"
       "version=${ORVEL_VERSION}\n"
       "executable=orvel\n")
  file(CHMOD_RECURSE "${ORVEL_APP}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                                          GROUP_READ GROUP_EXECUTE
                                                          WORLD_READ WORLD_EXECUTE)
  return()
endif()

set(ORVEL_BUNDLE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")
if(NOT DEFINED ORVEL_IDENTIFIER)
  set(ORVEL_IDENTIFIER "org.ostrelia.orvel")
endif()

function(orvel_bundle target exe_target bundle_dir_name)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "VERSION" "")
  if(NOT ARG_VERSION)
    set(ARG_VERSION "${ORVEL_VERSION}")
  endif()
  set(dir "${CMAKE_BINARY_DIR}/bundle/${bundle_dir_name}")
  set(app "${dir}/Orvel.app")
  set(icon_dir "${PROJECT_SOURCE_DIR}/config/icons")
  file(GLOB icons CONFIGURE_DEPENDS "${icon_dir}/*.png")

  add_custom_command(
    OUTPUT "${app}/Contents/MacOS/orvel" "${app}/Contents/Info"
    COMMAND "${CMAKE_COMMAND}" "-DORVEL_EXE=$<TARGET_FILE:${exe_target}>"
            "-DORVEL_CORE=$<TARGET_FILE:${exe_target}_core>" "-DORVEL_APP=${app}"
            "-DORVEL_ICON_DIR=${icon_dir}" "-DORVEL_IDENTIFIER=${ORVEL_IDENTIFIER}"
            "-DORVEL_VERSION=${ARG_VERSION}" -P "${ORVEL_BUNDLE_SCRIPT}"
    DEPENDS ${exe_target} ${exe_target}_core ${icons} "${ORVEL_BUNDLE_SCRIPT}"
    COMMENT "Assembling ${app}"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${app}/Contents/MacOS/orvel" "${app}/Contents/Info")

  # Owners and order are fixed so that the same bundle always packs the same way. The archive is
  # written under another name and renamed, so a stopped build never leaves half an archive.
  set(archive "${dir}/Orvel.app.tar.gz")
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND tar -C "${dir}" --sort=name --owner=0 --group=0 --numeric-owner
            -czf "${archive}.part" Orvel.app
    COMMAND "${CMAKE_COMMAND}" -E rename "${archive}.part" "${archive}"
    DEPENDS "${app}/Contents/MacOS/orvel" "${app}/Contents/Info" ${target}
    COMMENT "Packing ${archive}"
    VERBATIM)
  add_custom_target(${target}_archive DEPENDS "${archive}")
endfunction()

# The shipped program, and the local build (demo and tests) whose executable is orvel-local;
# inside a bundle both are named orvel.
orvel_bundle(orvel_bundle orvel product VERSION "${ORVEL_VERSION}")
orvel_bundle(orvel_local_bundle orvel_local local VERSION "${ORVEL_LOCAL_VERSION}")
