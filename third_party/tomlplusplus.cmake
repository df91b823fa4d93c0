# toml++ is compiled into the core from its installed headers, and those headers carry a
# fault whose fix upstream has merged but no release we can install has (see the patches
# below, each of which says what it mends and when to drop it). So we build from a copy of
# the installed header tree with our patches applied, and put that copy ahead of the
# system's include directory; nothing is built from the unpatched headers.
#
# Sets LUMO_TOML_INCLUDES to the include directory of the patched copy.

set(LUMO_TOML_PATCHES "${CMAKE_CURRENT_LIST_DIR}/patches/tomlplusplus-non-ascii-whitespace.patch")

function(lumo_patched_toml_headers out_var)
  get_target_property(system_dirs tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
  set(system_tree "")
  foreach(dir IN LISTS system_dirs)
    if(EXISTS "${dir}/toml++/toml.h")
      set(system_tree "${dir}/toml++")
      break()
    endif()
  endforeach()
  if(NOT system_tree)
    message(FATAL_ERROR "toml++: no toml++/toml.h under the package's include directories (${system_dirs})")
  endif()
  find_program(LUMO_PATCH_EXECUTABLE patch)
  if(NOT LUMO_PATCH_EXECUTABLE)
    message(FATAL_ERROR "toml++: the program 'patch' is needed to patch the TOML library's headers (./dev setup installs it)")
  endif()

  set(root "${CMAKE_BINARY_DIR}/third_party/tomlplusplus")
  set(include_dir "${root}/include")

  # The copy is made again only when the installed headers or the patches change: a
  # fresh copy is newer than every object built from the last one, so it rebuilds every
  # file that includes the library.
  file(GLOB_RECURSE headers LIST_DIRECTORIES false RELATIVE "${system_tree}" "${system_tree}/*")
  list(SORT headers)
  set(sources "")
  set(key "")
  foreach(header IN LISTS headers)
    file(SHA256 "${system_tree}/${header}" sum)
    string(APPEND key "${header} ${sum}\n")
    list(APPEND sources "${system_tree}/${header}")
  endforeach()
  foreach(patch_file IN LISTS LUMO_TOML_PATCHES)
    file(SHA256 "${patch_file}" sum)
    string(APPEND key "${patch_file} ${sum}\n")
    list(APPEND sources "${patch_file}")
  endforeach()
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})

  set(stamp "${root}/copied-from.txt")
  set(made_from "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" made_from)
  endif()
  if(NOT made_from STREQUAL key OR NOT EXISTS "${include_dir}/toml++/toml.h")
    file(REMOVE_RECURSE "${root}")
    file(COPY "${system_tree}" DESTINATION "${include_dir}")
    foreach(patch_file IN LISTS LUMO_TOML_PATCHES)
      execute_process(
        COMMAND "${LUMO_PATCH_EXECUTABLE}" -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch
                --reject-file=- -i "${patch_file}"
        WORKING_DIRECTORY "${include_dir}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(NOT rc EQUAL 0)
        file(STRINGS "${system_tree}/impl/version.h" version REGEX "#define TOML_LIB_(MAJOR|MINOR|PATCH) ")
        string(REGEX REPLACE "[^;]*TOML_LIB_[A-Z]+ ([0-9]+)" "\\1" version "${version}")
        string(REPLACE ";" "." version "${version}")
        file(REMOVE_RECURSE "${root}")
        message(FATAL_ERROR
          "toml++: ${patch_file} does not apply to the installed toml++ ${version} (${system_tree}):\n${out}\n"
          "If this release carries the fix the patch names, drop the patch (and its README note); "
          "otherwise the patch must be brought up to this release.")
      endif()
    endforeach()
    file(GLOB_RECURSE copied LIST_DIRECTORIES false "${include_dir}/*")
    file(TOUCH ${copied})
    file(WRITE "${stamp}" "${key}")
  endif()
  set(${out_var} "${include_dir}" PARENT_SCOPE)
endfunction()

lumo_patched_toml_headers(LUMO_TOML_INCLUDES)
