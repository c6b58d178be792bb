# The release: `cmake --install` lays it out, CPack zips it, makensis turns it
# into the installer.
#
#   Drivers/VantorCalyx32.dll                the driver (Drivers/VantorCalyx64.dll
#                                            too when the 64-bit build exists)
#   Tools/asiohost.exe                       the host tool, for checking a system
#                                            (Tools/asiohost64.exe: the 64-bit one)
#   Tools/calyxsettings.exe                  opens the driver's control panel (one
#                                            program: the settings serve both bitnesses)
#   Test Player/Calyx 32 Test Player.exe     the reference player, named so that
#                                            nobody takes it for the real one
#   INSTALL.txt, DIAGNOSTICS-LOG.txt, LICENSE.txt
#
# The 64-bit DLL and host tool come from the 64-bit build folder; they are
# optional here, so a 32-bit-only build still lays out what it has. The
# release command (scripts/release.sh) builds both bitnesses itself and fails
# when either is missing.
set(VN_BUILD64 "$ENV{VN_BUILD64}" CACHE PATH "The 64-bit build folder whose DLL and host tool the release carries")
if(VN_BUILD64 STREQUAL "")
  set(VN_BUILD64 "${CMAKE_SOURCE_DIR}/build64" CACHE PATH "" FORCE)
endif()

install(TARGETS VantorCalyx32 RUNTIME DESTINATION Drivers)
install(FILES "${VN_BUILD64}/bin/VantorCalyx64.dll" DESTINATION Drivers OPTIONAL)
install(TARGETS asiohost RUNTIME DESTINATION Tools)
install(TARGETS calyxsettings RUNTIME DESTINATION Tools)
install(PROGRAMS "${VN_BUILD64}/bin/asiohost.exe" DESTINATION Tools RENAME asiohost64.exe OPTIONAL)
install(PROGRAMS $<TARGET_FILE:refplayer> DESTINATION "Test Player" RENAME "Calyx 32 Test Player.exe")
# The ZIP's INSTALL.txt and the installed README come from one source,
# installer/notes.txt.in: lines marked "Z|" are the ZIP's only, "I|" the
# installed README's only, "#|" neither's. Windows line endings: Notepad of
# older Windows shows LF-only text as one line.
function(vn_notes_text kind output)
  file(READ "${CMAKE_SOURCE_DIR}/installer/notes.txt.in" text)
  if(kind STREQUAL "zip")
    set(drop "I")
    set(keep "Z")
  else()
    set(drop "Z")
    set(keep "I")
  endif()
  set(text "\n${text}")
  string(REGEX REPLACE "\n#\\|[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\n${drop}\\|[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\n${keep}\\|" "\n" text "${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  file(WRITE "${CMAKE_BINARY_DIR}/release/${kind}-notes.txt.in" "${text}")
  # What the installer fills in stays as it is.
  foreach(token PLAYER_FOLDER REGSVR32_FOR_32 REGSVR32_FOR_64 X64 TOOLS)
    set(${token} "@${token}@")
  endforeach()
  configure_file("${CMAKE_BINARY_DIR}/release/${kind}-notes.txt.in" "${output}" @ONLY NEWLINE_STYLE CRLF)
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/installer/notes.txt.in")
vn_notes_text(zip "${CMAKE_BINARY_DIR}/release/INSTALL.txt")
# Outside the layout: the installer fills in the installed paths.
set(VN_INSTALLED_README "${CMAKE_BINARY_DIR}/release/installed-README.txt")
vn_notes_text(installed "${VN_INSTALLED_README}")
install(FILES ${CMAKE_BINARY_DIR}/release/INSTALL.txt DESTINATION .)
# The account of every line of the diagnostics log, as text.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/docs/DIAGNOSTICS-LOG.md")
file(READ ${CMAKE_SOURCE_DIR}/docs/DIAGNOSTICS-LOG.md vn_diagnostics_text)
string(REPLACE "\n" "\r\n" vn_diagnostics_text "${vn_diagnostics_text}")
file(WRITE ${CMAKE_BINARY_DIR}/release/DIAGNOSTICS-LOG.txt "${vn_diagnostics_text}")
install(FILES ${CMAKE_BINARY_DIR}/release/DIAGNOSTICS-LOG.txt DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(VN_RELEASE_NAME "VantorCalyx32-${VN_VERSION_TEXT}")
set(VN_PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME VantorCalyx32)
set(CPACK_PACKAGE_VENDOR "${VN_COMPANY_NAME}")
set(CPACK_PACKAGE_VERSION "${VN_VERSION_TEXT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VN_PRODUCT_NAME} ASIO driver")
set(CPACK_PACKAGE_FILE_NAME "${VN_RELEASE_NAME}")
set(CPACK_PACKAGE_DIRECTORY "${VN_PACKAGE_DIR}")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
# The ZIP opens to one folder named after the release.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

# `cmake --build <dir> --target installer`: lays the release out in
# <dir>/stage (from scratch, so nothing of an earlier layout is carried) and
# builds <dir>/package/VantorCalyx32-<version>-setup.exe from it.
find_program(VN_MAKENSIS makensis)
# When set, makensis signs the uninstaller it writes and the installer by
# running "bash <script> <file>" (scripts/sign.sh; the release command sets
# it when it is given a certificate).
set(VN_SIGN_SCRIPT "" CACHE FILEPATH "The script that signs the installer and its uninstaller (empty: unsigned)")
if(VN_MAKENSIS)
  set(VN_SIGN_ARGUMENT "")
  if(VN_SIGN_SCRIPT)
    set(VN_SIGN_ARGUMENT "-DVN_SIGN_SCRIPT=${VN_SIGN_SCRIPT}")
  endif()
  set(VN_STAGE_DIR "${CMAKE_BINARY_DIR}/stage")
  set(VN_INSTALLER "${VN_PACKAGE_DIR}/${VN_RELEASE_NAME}-setup.exe")
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${VN_STAGE_DIR}"
    COMMAND ${CMAKE_COMMAND} --install "${CMAKE_BINARY_DIR}" --prefix "${VN_STAGE_DIR}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VN_PACKAGE_DIR}"
    COMMAND "${VN_MAKENSIS}" -V2 -WX
            "-DVN_STAGE=${VN_STAGE_DIR}"
            "-DVN_VERSION=${VN_VERSION_TEXT}"
            "-DVN_OUTFILE=${VN_INSTALLER}"
            "-DVN_HOMEPAGE_URL=${VN_HOMEPAGE_URL}"
            "-DVN_README=${VN_INSTALLED_README}"
            ${VN_SIGN_ARGUMENT}
            "${CMAKE_SOURCE_DIR}/installer/VantorCalyx.nsi"
    DEPENDS VantorCalyx32 asiohost calyxsettings refplayer
    COMMENT "Building ${VN_INSTALLER}"
    VERBATIM)
endif()
