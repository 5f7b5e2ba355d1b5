# Warnings are errors on every compiler the project is built with.
function(formrow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
endfunction()
