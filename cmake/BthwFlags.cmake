# Warnings, hardening and sanitizers shared by every target of the project.

add_library(bthw_warnings INTERFACE)
target_compile_options(bthw_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<BOOL:${BTHW_WERROR}>:-Werror>)

# Stack protector, fortified libc calls, full RELRO with immediate binding, no executable
# stack.
add_library(bthw_hardening INTERFACE)
target_compile_options(bthw_hardening INTERFACE
  -fstack-protector-strong
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
target_link_options(bthw_hardening INTERFACE
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

if(BTHW_SANITIZE)
  add_compile_options(-fsanitize=${BTHW_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BTHW_SANITIZE})
endif()

# Coverage for the fuzzers in every target they reach, but for the standard library and the
# parsers it uses (fuzz/coverage_ignorelist.txt).
if(BTHW_FUZZ)
  add_compile_options(
    -fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
endif()
