# The release's identity, taken from project(VERSION ...): the one place the
# version is set. The version resources, the package and the installer read it.
set(VN_COMPANY_NAME "Vantor")
set(VN_PRODUCT_NAME "Vantor Calyx 32")
set(VN_COPYRIGHT "Copyright (C) 2026 Vantor. All rights reserved.")
if(PROJECT_VERSION_TWEAK STREQUAL "")
  set(VN_VERSION_TWEAK 0)
else()
  set(VN_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
endif()
set(VN_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${VN_VERSION_TWEAK}")

# vn_add_version_info(<target> <description>): compiles a VERSIONINFO resource
# into <target> (a DLL or a program) with its own description and file name.
function(vn_add_version_info target description)
  set(VN_VERSION_TARGET ${target})
  set(VN_VERSION_DESCRIPTION "${description}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(VN_VERSION_FILETYPE VFT_DLL)
  else()
    set(VN_VERSION_FILETYPE VFT_APP)
  endif()
  # A Debug build says so in its file properties.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(VN_VERSION_FLAGS VS_FF_DEBUG)
  else()
    set(VN_VERSION_FLAGS 0)
  endif()
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc.in)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/VersionInfo.rc.in ${stage} @ONLY)
  # The second pass fills in the output file name, known only at generate time.
  file(GENERATE OUTPUT ${rc} INPUT ${stage})
  target_sources(${target} PRIVATE ${rc})
endfunction()
