# quarn_refuse_auth_includes(<source dir of the quarn folders>)
# The cache library sits below the gateway's auth (DESIGN.md: kav_base <- quarn_* <- kav_auth). For
# each header of src/auth this writes a shadow of the same name whose only line is an #error, and
# puts the shadows first on the include path of every library and test of the quarn folders, so
# `#include "auth/..."` from quarn fails to build. The shadows follow src/auth: a header added there
# gets its shadow at the next configure, which the glob brings about.
function(quarn_refuse_auth_includes quarn_dir)
  set(shadow_root ${CMAKE_BINARY_DIR}/quarn_layering)
  file(GLOB_RECURSE auth_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src/auth
       ${PROJECT_SOURCE_DIR}/src/auth/*.h)
  foreach(header IN LISTS auth_headers)
    set(SHADOWED_HEADER ${header})
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/auth_shadow.h.in ${shadow_root}/auth/${header} @ONLY)
  endforeach()

  # Every CMake directory at or below quarn_dir, found from the directory that added them.
  set(pending ${CMAKE_CURRENT_SOURCE_DIR})
  set(quarn_dirs "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    string(FIND "${dir}/" "${quarn_dir}/" at)
    if(at EQUAL 0)
      list(APPEND quarn_dirs ${dir})
    endif()
  endwhile()

  foreach(dir IN LISTS quarn_dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      # An interface library compiles nothing; a shadow on it would reach its users outside quarn.
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} BEFORE PRIVATE ${shadow_root})
      endif()
    endforeach()
  endforeach()
endfunction()
