# What `cmake --install` puts where (under CMAKE_INSTALL_PREFIX, and DESTDIR when set), and the
# Debian package CPack makes of it (scripts/package). Only the two programs and their documents
# are installed: the library is static, and tests, benchmarks and the test harness have no rule.
include(GNUInstallDirs)

install(TARGETS bookglass-tui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET bookglass-sim)
    install(TARGETS bookglass-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Manual pages go compressed, as Debian ships them (man reads both forms); -n keeps the name and
# time out of the gzip header, so the same page gives the same bytes.
set(BOOKGLASS_MAN_PAGES bookglass-tui.1 bookglass-sim.1)
set(compressed_pages)
foreach(page ${BOOKGLASS_MAN_PAGES})
    set(source "${PROJECT_SOURCE_DIR}/doc/${page}")
    set(compressed "${PROJECT_BINARY_DIR}/man/${page}.gz")
    add_custom_command(OUTPUT "${compressed}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
        COMMAND gzip -9n -c "${source}" > "${compressed}"
        DEPENDS "${source}"
        COMMENT "Compressing the manual page ${page}")
    list(APPEND compressed_pages "${compressed}")
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a program's completion on first use from a file named after it.
install(FILES completion/bookglass-tui completion/bookglass-sim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Named after the package rather than the CMake project (CMAKE_INSTALL_DOCDIR would say
# "bookglass"), as Debian expects.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/bookglass-tui)

# The Debian package. Its version is the program's own version text, "0.9.271 (1a2b3c4d)",
# written as Debian allows: 0.9.271+1a2b3c4d.
set(BOOKGLASS_PACKAGE_MAINTAINER "vantrel bookglass-tui maintainers <bookglass-tui@vantrel.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bookglass-tui)
set(CPACK_PACKAGE_VERSION "${BOOKGLASS_VERSION}+${BOOKGLASS_REVISION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Level II market depth for one US stock in the terminal")
# The long description, under the summary CPack puts first; one string with its own line breaks
# (a list would be joined with semicolons).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A full-screen terminal program showing a price ladder merged by price with\n"
    "the venues quoting each level, spread, size pressure and book imbalance, day\n"
    "volume and VWAP, limit-up/limit-down bands, time and sales and a price chart.\n"
    "It takes the market from a relay over QUIC or WebSocket, or straight from a\n"
    "TWS or IB Gateway. The relay simulator bookglass-sim comes with it, for trying\n"
    "it out on one machine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BOOKGLASS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Depends comes from the libraries the programs link, as dpkg-shlibdeps reads them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A RelWithDebInfo tree (the tests') packages too: the debug information stays out of it.
set(CPACK_STRIP_FILES ON)
include(CPack)
