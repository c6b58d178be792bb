# cmake -DREADME=<README.md> -DHOMEPAGE=<url> -P CheckHomePage.cmake
# The README sends users to the home page the build names (VN_HOMEPAGE_URL,
# which the host tool's --help and the installer carry): fails when the
# README does not give that address, or gives another one beside it.
cmake_minimum_required(VERSION 3.20)
if(NOT README OR NOT HOMEPAGE)
  message(FATAL_ERROR "usage: -DREADME=<README.md> -DHOMEPAGE=<url> -P CheckHomePage.cmake")
endif()
file(READ "${README}" text)
string(FIND "${text}" "<${HOMEPAGE}>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not name the home page <${HOMEPAGE}> (VN_HOMEPAGE_URL)")
endif()
# Every address the README links as <...> is the home page.
string(REGEX MATCHALL "<https?://[^>]*>" links "${text}")
foreach(link IN LISTS links)
  if(NOT link STREQUAL "<${HOMEPAGE}>")
    message(FATAL_ERROR "${README} links ${link}, not the home page <${HOMEPAGE}>")
  endif()
endforeach()
message(STATUS "README names the home page ${HOMEPAGE}")
