# cmake -DOBJDUMP=<objdump> -DDLL=<file> -P CheckDllTables.cmake
# Fails unless the DLL imports from Windows system DLLs only (the runtime is
# linked in statically) and exports exactly the four COM entry points.
cmake_minimum_required(VERSION 3.20)
if(NOT OBJDUMP OR NOT DLL)
  message(FATAL_ERROR "usage: -DOBJDUMP=<objdump> -DDLL=<dll> -P CheckDllTables.cmake")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${rc}")
endif()

set(system_dlls advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
    ntdll.dll ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll version.dll
    winmm.dll ws2_32.dll)

string(REGEX MATCHALL "DLL Name: [^\r\n]+" import_lines "${dump}")
if(NOT import_lines)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
set(imports "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  list(APPEND imports ${name})
  if(NOT lower IN_LIST system_dlls)
    message(FATAL_ERROR "imports from ${name}, which is not a Windows system DLL")
  endif()
endforeach()

# The names follow the "[Ordinal/Name Pointer] Table" heading up to the next blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no export name table found in ${DLL}")
endif()
string(SUBSTRING "${dump}" ${start} -1 tail)
string(REGEX MATCH "Table\n([^\n]+\n)+" block "${tail}")
# Square brackets would confuse CMake's list splitting: "[   0] Name" -> "<   0> Name".
string(REPLACE "[" "<" block "${block}")
string(REPLACE "]" ">" block "${block}")
string(REGEX MATCHALL "> [^\n]+" export_lines "${block}")
set(exports "")
foreach(line IN LISTS export_lines)
  string(REGEX REPLACE "^> *" "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND exports ${name})
endforeach()
list(SORT exports)
set(expected DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "exports are [${exports}], expected exactly [${expected}]")
endif()
message(STATUS "imports: ${imports}; exports: ${exports}")
