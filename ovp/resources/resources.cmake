# The logon module's own resources, made at build time by generate_resources.cpp:
#   WAVE "SUCC", "LOOP", "ERRO"  short sounds (16-bit mono PCM)
#   BITMAP "LOGIN"               the tile picture, 256 x 256, 32 bits with alpha (a stylised eye)
#
#   include(${PROJECT_SOURCE_DIR}/ovp/resources/resources.cmake)
#   orvane_module_resources(<target> [TYPE <t> NAME <n> FILE <f>]...)
#
# A binary has one resource table, made by one orvane_add_resources call: further resources of
# the same target (the face-detector cascade, say) go into this call as extra triples.
include_guard(GLOBAL)

set(ORVANE_MODULE_RESOURCE_DIR "${PROJECT_BINARY_DIR}/ovp-resources" CACHE INTERNAL "")
set(_orvane_module_resource_files
  "${ORVANE_MODULE_RESOURCE_DIR}/succ.wav"
  "${ORVANE_MODULE_RESOURCE_DIR}/loop.wav"
  "${ORVANE_MODULE_RESOURCE_DIR}/erro.wav"
  "${ORVANE_MODULE_RESOURCE_DIR}/login.bmp")

add_executable(orvane_generate_module_resources "${CMAKE_CURRENT_LIST_DIR}/generate_resources.cpp")
orvane_target(orvane_generate_module_resources)
add_custom_command(
  OUTPUT ${_orvane_module_resource_files}
  COMMAND orvane_generate_module_resources "${ORVANE_MODULE_RESOURCE_DIR}"
  DEPENDS orvane_generate_module_resources
  COMMENT "Making the logon module's sounds and tile picture"
  VERBATIM)
add_custom_target(orvane_module_resource_files DEPENDS ${_orvane_module_resource_files})

function(orvane_module_resources target)
  orvane_add_resources(${target}
    TYPE WAVE NAME SUCC FILE "${ORVANE_MODULE_RESOURCE_DIR}/succ.wav"
    TYPE WAVE NAME LOOP FILE "${ORVANE_MODULE_RESOURCE_DIR}/loop.wav"
    TYPE WAVE NAME ERRO FILE "${ORVANE_MODULE_RESOURCE_DIR}/erro.wav"
    TYPE BITMAP NAME LOGIN FILE "${ORVANE_MODULE_RESOURCE_DIR}/login.bmp"
    ${ARGN})
  add_dependencies(${target} orvane_module_resource_files)
endfunction()
