# Installation (cmake --install) and the Debian package (cpack -G DEB).
# Included last from the top CMakeLists.txt, once every program target exists.
include(GNUInstallDirs)

find_package(Qt6 6.4 REQUIRED COMPONENTS Svg)

# --- application icons: the SVG source rendered to the hicolor sizes --------------------------
set(QUORVEL_ICON_SOURCE ${PROJECT_SOURCE_DIR}/app/icons/quorvel.svg)
set(QUORVEL_ICON_SIZES 16 22 24 32 48 64 128 256)
set(QUORVEL_ICON_DIR ${CMAKE_BINARY_DIR}/packaging/icons/hicolor)

add_executable(quorvel-render-icon ${PROJECT_SOURCE_DIR}/packaging/RenderIcon.cpp)
target_link_libraries(quorvel-render-icon PRIVATE Qt6::Gui Qt6::Svg)
# A build tool only: it lands beside the build's programs but is never installed.
set_target_properties(quorvel-render-icon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)

set(icon_files)
foreach(size IN LISTS QUORVEL_ICON_SIZES)
  list(APPEND icon_files ${QUORVEL_ICON_DIR}/${size}x${size}/apps/quorvel.png)
endforeach()
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND quorvel-render-icon ${QUORVEL_ICON_SOURCE} ${QUORVEL_ICON_DIR}/%1x%1/apps/quorvel.png
          ${QUORVEL_ICON_SIZES}
  DEPENDS quorvel-render-icon ${QUORVEL_ICON_SOURCE}
  COMMENT "Rendering the application icon in the hicolor sizes"
  VERBATIM)
add_custom_target(quorvel-icons ALL DEPENDS ${icon_files})

# --- documents compressed as Debian wants them: gzip -9n, no name or time in the header -----------
find_program(QUORVEL_GZIP gzip REQUIRED)
set(QUORVEL_DOC_DIR ${CMAKE_BINARY_DIR}/packaging/doc)
set(QUORVEL_MAN_PAGES quorvel.1 quorvel-users.1)
set(compressed_docs)
# quorvel_gzip(<source> <name>): <source> compressed into ${QUORVEL_DOC_DIR}/<name>.gz.
function(quorvel_gzip source name)
  set(out ${QUORVEL_DOC_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${QUORVEL_DOC_DIR}/${name}
    COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_DOC_DIR}/${name}
    DEPENDS ${source}
    VERBATIM)
  set(compressed_docs ${compressed_docs} ${out} PARENT_SCOPE)
endfunction()
foreach(page IN LISTS QUORVEL_MAN_PAGES)
  # The pages name the version they describe.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${CMAKE_BINARY_DIR}/packaging/man/${page} @ONLY)
  quorvel_gzip(${CMAKE_BINARY_DIR}/packaging/man/${page} ${page})
endforeach()
quorvel_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
add_custom_target(quorvel-docs ALL DEPENDS ${compressed_docs})

# --- what is installed -------------------------------------------------------------------------
# The programs sit together in one folder: the main program starts itself again and the
# operator program from its own folder. The benchmarks and the screenshot tool are developer
# tools: they stay in the build, so the package does not pull in the benchmark library.
install(TARGETS quorvel quorvel-users RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(page IN LISTS QUORVEL_MAN_PAGES)
  install(FILES ${QUORVEL_DOC_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS QUORVEL_ICON_SIZES)
  install(FILES ${QUORVEL_ICON_DIR}/${size}x${size}/apps/quorvel.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${QUORVEL_ICON_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/example.quorvel.quorvel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${QUORVEL_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvel)

# --- the Debian package --------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel <support@quorvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "membership-card manager for small shops")
set(CPACK_PACKAGE_DESCRIPTION [=[
Registers customers as members under a card number typed by hand or read by
a bar-code scanner, tops up their cards, charges a card at each visit and
looks members up. Count cards, stored-value cards and unlimited cards; points
for every top-up. The user interface is Chinese.]=])
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorvel.example/")
# dpkg-shlibdeps finds the shared libraries the programs link (Qt, SQLCipher, libcurl, OpenSSL); the
# list below names what is loaded at run time instead: the X11/Wayland platform plugins, the
# SVG icon plugin, and the fonts the Chinese texts and the default Kai face are drawn with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, libqt6svg6, fonts-wqy-microhei | fonts-noto-cjk, fonts-arphic-ukai")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-image-formats-plugins")
include(CPack)
