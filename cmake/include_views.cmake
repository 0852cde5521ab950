# include_views.cmake - what each part of the tree may include. A target sees
# only the folders (or single headers) of the tree named for it, through a
# folder of links in the build tree, ${CMAKE_BINARY_DIR}/include/VIEW, that
# is its only include directory: an #include of any other part, such as a
# host header in a module file, does not compile. Tests, benchmarks and fuzz
# targets see the whole tree.
#
# tv_include_view(TARGET VIEW PATH...) - TARGET includes through VIEW, which
# holds PATH... (relative to the top of the tree).
function(tv_include_view target view)
  set(root ${CMAKE_BINARY_DIR}/include/${view})
  foreach(path ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "include view ${view}: no ${path} in the tree")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${path})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# The views of the parts: the module, each platform library, the host.
set(TV_VIEW_MODULE core delivery smtp config diag ui platform)
# the host reads ROUTE lines with the module's own reader (config/relay_route_line,
# compiled into the check library) to know the ports of a routed domain's relays
set(TV_VIEW_HOST platform system config/relay_route_line.h)
