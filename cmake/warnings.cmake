# Warnings are an interface target linked privately into every target, never global flags.
add_library(bookglass_warnings INTERFACE)
target_compile_options(bookglass_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
