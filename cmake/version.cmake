# The version text carries the eight-hex-digit git revision of the source, or 00000000 when the
# source is not a git checkout. It is computed at configure time and written to a generated
# header so that only one translation unit rebuilds when it changes.
set(BOOKGLASS_VERSION "0.9.271")
set(BOOKGLASS_REVISION "00000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(
        COMMAND "${GIT_EXECUTABLE}" rev-parse --short=8 HEAD
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
        string(SUBSTRING "${_rev}" 0 8 BOOKGLASS_REVISION)
    endif()
    # Re-run configure when HEAD moves so the revision stays true.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/.git/HEAD")
    if(EXISTS "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
    endif()
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.hpp.in" "${PROJECT_BINARY_DIR}/generated/version.hpp" @ONLY)
