# Installs the manual lorvane_page, run by `cmake --install` and cpack (install.cmake
# sets the lorvane_* variables). The lorvane_page's example copies the sample node
# from /usr/share/doc/lorvane/examples, where the Debian package puts it; the
# installed lorvane_page names the examples directory of the prefix the install
# really uses, which is known only now (`cmake --install --prefix`, cpack's
# /usr), and never the staging directory (DESTDIR) in front of it.
# Compressed with gzip -n when there is gzip, as man-db and Debian expect.

function(lorvane_full_dir dir out_var)
  if(IS_ABSOLUTE "${dir}")
    set(${out_var} "${dir}" PARENT_SCOPE)
  else()
    set(${out_var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

lorvane_full_dir("${lorvane_docdir}" lorvane_examples_dir)
string(APPEND lorvane_examples_dir "/examples")
lorvane_full_dir("${lorvane_mandir}" lorvane_man_dir)
string(APPEND lorvane_man_dir "/man1")

# A '-' in roff text is a hyphen; a path wants the minus sign.
string(REPLACE "-" "\\-" lorvane_examples_roff "${lorvane_examples_dir}")
file(READ "${lorvane_man_source}" lorvane_page)
string(REPLACE "/usr/share/doc/lorvane/examples" "${lorvane_examples_roff}" lorvane_page "${lorvane_page}")

set(lorvane_target "$ENV{DESTDIR}${lorvane_man_dir}/lorvane.1")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${lorvane_man_dir}")
file(REMOVE "${lorvane_target}" "${lorvane_target}.gz")
file(WRITE "${lorvane_target}" "${lorvane_page}")
file(CHMOD "${lorvane_target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(lorvane_gzip)
  execute_process(COMMAND "${lorvane_gzip}" -9n "${lorvane_target}" RESULT_VARIABLE lorvane_gzip_result)
  if(NOT lorvane_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${lorvane_target} failed: ${lorvane_gzip_result}")
  endif()
  set(lorvane_target "${lorvane_target}.gz")
endif()
message(STATUS "Installing: ${lorvane_target}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${lorvane_target}")
