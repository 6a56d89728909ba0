# BOOKGLASS_SANITIZE=ON builds everything with AddressSanitizer and UBSan (CI runs the unit and
# integration labels this way). The flags travel through an interface target so that the
# benchmarks of a normal build never pay for them.
option(BOOKGLASS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
add_library(bookglass_sanitizers INTERFACE)
if(BOOKGLASS_SANITIZE)
    target_compile_options(bookglass_sanitizers INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(bookglass_sanitizers INTERFACE -fsanitize=address,undefined)
    # GCC's own manual warns that -fsanitize=address makes -Wmaybe-uninitialized report false
    # positives; under it g++ 12 flags Beast's HTTP parser and std::regex. The normal build keeps
    # the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(bookglass_sanitizers INTERFACE -Wno-maybe-uninitialized)
    endif()
endif()
