# The Debian package torvex-engine (CPack, DEB generator): the engine binary, its systemd user
# unit, the manual page made from the README's settings, the copyright file, the changelog and an
# example settings file. Built by scripts/package.sh (the release build) or, from any configured
# build folder, by `cpack --config <build>/CPackConfig.cmake`; tests/package checks the package
# made from the ci build.
set(ENGINE_PACKAGE_MAINTAINER "Torvex engine maintainers <maintainers@torvex.example>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
set(ENGINE_PACKAGE_VERSION ${PROJECT_VERSION})
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(docDir share/doc/torvex-engine)

# The manual page, rebuilt whenever the README changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(manPage ${CMAKE_CURRENT_BINARY_DIR}/torvex-engine.1.gz)
add_custom_command(
  OUTPUT ${manPage}
  COMMAND Python3::Interpreter ${packaging}/manpage.py ${PROJECT_SOURCE_DIR}/README.md
          ${ENGINE_PACKAGE_VERSION} ${manPage}
  DEPENDS ${packaging}/manpage.py ${PROJECT_SOURCE_DIR}/README.md
  COMMENT "Manual page torvex-engine(1) from the README"
  VERBATIM)
add_custom_target(engine_manpage ALL DEPENDS ${manPage})

# The changelog, gzipped without a name or time stamp in its header (Debian wants it compressed,
# and the same input gives the same bytes).
configure_file(${packaging}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                RESULT_VARIABLE gzipResult)
if(NOT gzipResult EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed: ${gzipResult}")
endif()

install(TARGETS torvex-engine RUNTIME DESTINATION bin)
install(FILES ${packaging}/torvex-engine.service DESTINATION lib/systemd/user)
install(FILES ${manPage} DESTINATION share/man/man1)
install(FILES ${packaging}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${docDir})
install(FILES ${packaging}/engine.env DESTINATION ${docDir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvex-engine)
set(CPACK_PACKAGE_VERSION ${ENGINE_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ENGINE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE debArch
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE dpkgResult)
if(dpkgResult EQUAL 0)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debArch})
endif()
# First line: the synopsis; the rest: the long description (CPack indents it for the control file).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "local relay engine for a browser-based API client
The engine performs HTTP requests, event streams and WebSocket connections on
behalf of an API client running in a web page, and answers the page with exact
JSON descriptions of what the target server said. It listens on 127.0.0.1 only.
.
The package holds a systemd user unit: systemctl --user enable --now
torvex-engine starts it at login, with settings read from
~/.config/torvex-engine/engine.env.")
include(CPack)
