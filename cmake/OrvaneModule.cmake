# Loadable modules (in-process servers) of ours.
#
#   add_library(<target> MODULE ...)
#   orvane_loadable_module(<target> EXPORTS DllGetClassObject DllCanUnloadNow ...)
#
# A module links the same static libraries as the programs that load it. So that its copies of
# their globals (the resource table, caches, singletons) stay its own and never bind to the
# host's copies, everything is compiled with hidden visibility and a linker version script
# exports only the named entry points; every other symbol is local to the module.
# The file is named <target>.so (no "lib" prefix).
function(orvane_loadable_module target)
  cmake_parse_arguments(M "" "" "EXPORTS" ${ARGN})
  if(NOT M_EXPORTS)
    message(FATAL_ERROR "orvane_loadable_module(${target}): name at least one export")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
  list(JOIN M_EXPORTS ";\n    " globals)
  file(GENERATE OUTPUT "${script}" CONTENT "{\n  global:\n    ${globals};\n  local:\n    *;\n};\n")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${script}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  if(NOT ORVANE_SANITIZE)
    # Every symbol must be resolved inside the module or by its declared libraries.
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  orvane_target(${target})
endfunction()
