# Source lists are globbed so that each folder's files join their library without edits here.
function(sv_glob out)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARGN})
    set(${out} ${files} PARENT_SCOPE)
endfunction()

function(sv_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
