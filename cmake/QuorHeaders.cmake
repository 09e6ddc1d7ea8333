# quor_target_headers(<target> [DIRECTORY <folder> [EXCLUDE <subfolder>...]] [FILES <header>...])
#
# Gives <target> an include folder of its own, build/include/<target>, that holds links to its own
# headers under the paths the code includes them by ("driver/disk_state.h"), and puts that folder
# on the target's public include path. No target puts the project root there, so a file reaches
# exactly the headers of its own target and of the targets it links: including anything else fails
# to build, and the link lines in the CMake lists are the module rules.
#
# DIRECTORY takes every header under a folder (relative to the current list file), leaving out the
# sub-folders named by EXCLUDE, which belong to targets of their own. FILES names headers one by
# one, relative to the current list file.
include_guard(GLOBAL)

function(quor_target_headers target)
  cmake_parse_arguments(ARG "" "DIRECTORY" "EXCLUDE;FILES" ${ARGN})
  set(headers)
  foreach(file IN LISTS ARG_FILES)
    list(APPEND headers ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(DEFINED ARG_DIRECTORY)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIRECTORY} ABSOLUTE)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.h)
    foreach(header IN LISTS found)
      set(excluded FALSE)
      foreach(subfolder IN LISTS ARG_EXCLUDE)
        string(FIND "${header}" "${folder}/${subfolder}/" at)
        if(at EQUAL 0)
          set(excluded TRUE)
        endif()
      endforeach()
      if(NOT excluded)
        list(APPEND headers ${header})
      endif()
    endforeach()
  endif()

  # Rebuilt on every configure, so that a header moved to another target leaves no stale link.
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${header})
    get_filename_component(link_folder ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${link_folder})
    file(CREATE_LINK ${header} ${root}/${path} SYMBOLIC)
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
