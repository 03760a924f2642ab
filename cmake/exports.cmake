# quarn_export_only(<target> <symbol>...): links the shared object <target>
# with a version script that exports exactly the given symbols and makes
# every other one local.
function(quarn_export_only target)
  list(JOIN ARGN "; " globals)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
  file(CONFIGURE OUTPUT "${script}" CONTENT "{\n  global: ${globals};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
endfunction()
