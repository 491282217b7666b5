# Installing: `cmake --install <build> --prefix <prefix>`, or the Debian
# package through CPack (`make package`). The program and what it finds
# beside itself live in <prefix>/lib/quorvel-inference/; <prefix>/bin/quorvel
# links to it, so the running program still knows its own folder.

set(QUORVEL_APP_DIR lib/quorvel-inference)
set(QUORVEL_PACKAGE_STAGE ${PROJECT_BINARY_DIR}/package-stage)

install(TARGETS quorvel RUNTIME DESTINATION ${QUORVEL_APP_DIR})

file(MAKE_DIRECTORY ${QUORVEL_PACKAGE_STAGE})
file(CREATE_LINK ../${QUORVEL_APP_DIR}/quorvel ${QUORVEL_PACKAGE_STAGE}/quorvel SYMBOLIC)
install(FILES ${QUORVEL_PACKAGE_STAGE}/quorvel DESTINATION bin)

# The tray looks for quorvel_icon.png beside the program; the desktop
# entry's icon comes from the icon theme.
add_custom_command(
  OUTPUT ${QUORVEL_PACKAGE_STAGE}/quorvel_icon.png ${QUORVEL_PACKAGE_STAGE}/quorvel-inference.png
  COMMAND quorvel-make-icon 256 ${QUORVEL_PACKAGE_STAGE}/quorvel_icon.png
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_PACKAGE_STAGE}/quorvel_icon.png ${QUORVEL_PACKAGE_STAGE}/quorvel-inference.png
  DEPENDS quorvel-make-icon
  COMMENT "Drawing the program's icon")
add_custom_target(quorvel_package_icon ALL
  DEPENDS ${QUORVEL_PACKAGE_STAGE}/quorvel_icon.png ${QUORVEL_PACKAGE_STAGE}/quorvel-inference.png)
install(FILES ${QUORVEL_PACKAGE_STAGE}/quorvel_icon.png DESTINATION ${QUORVEL_APP_DIR})
install(FILES ${QUORVEL_PACKAGE_STAGE}/quorvel-inference.png DESTINATION share/icons/hicolor/256x256/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel-inference.desktop DESTINATION share/applications)

# The window's faces, when setup has fetched them (SIL Open Font License,
# shipped with their licence texts).
file(GLOB QUORVEL_FONT_FILES ${_quorvel_cache}/fonts/*.ttf)
if(QUORVEL_FONT_FILES)
  install(FILES ${QUORVEL_FONT_FILES} DESTINATION ${QUORVEL_APP_DIR}/fonts)
  foreach(face outfit space-grotesk syne)
    set(licence ${_quorvel_cache}/fonts-npm/node_modules/@expo-google-fonts/${face}/LICENSE)
    if(EXISTS ${licence})
      install(FILES ${licence} DESTINATION ${QUORVEL_APP_DIR}/fonts RENAME LICENSE-${face})
    endif()
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-inference)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_VERSION ${QUORVEL_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Run large language models locally from GGUF files")
set(CPACK_PACKAGE_CONTACT "Quorvel Inference maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-jetbrains-mono, zenity")
include(CPack)
