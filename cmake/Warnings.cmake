# Warnings on everywhere; -DPELDOR_WERROR=ON (used by CI) makes them errors.
option(PELDOR_WERROR "Treat compiler warnings as errors" OFF)
function(peldor_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion)
    if(PELDOR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
