# The manifest and the version resource of a Windows program, from the project's version:
#   tovik_windows_resources(TARGET DESCRIPTION "text" [VISUAL_STYLES])
# VISUAL_STYLES asks for version 6 of the common controls (the themed ones) in the manifest.
set(TOVIK_WINDOWS_RES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tovik_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "VISUAL_STYLES" "DESCRIPTION" "")
  enable_language(RC)
  # Four numbers, the missing ones 0 (the project's "1.0" is 1.0.0.0).
  set(numbers)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN numbers "," TOVIK_RC_VERSION_COMMAS)
  list(JOIN numbers "." TOVIK_RC_VERSION_DOTS)
  set(TOVIK_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(TOVIK_RC_INTERNAL_NAME ${target})
  set(TOVIK_RC_FILE_NAME ${target}.exe)
  set(TOVIK_RC_DEPENDENCIES "")
  if(arg_VISUAL_STYLES)
    string(CONCAT TOVIK_RC_DEPENDENCIES
      "  <dependency>\n"
      "    <dependentAssembly>\n"
      "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
      "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
      "    </dependentAssembly>\n"
      "  </dependency>\n")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(TOVIK_RC_MANIFEST ${dir}/${target}.exe.manifest)
  configure_file(${TOVIK_WINDOWS_RES_DIR}/program.manifest.in ${TOVIK_RC_MANIFEST} @ONLY)
  configure_file(${TOVIK_WINDOWS_RES_DIR}/version.rc.in ${dir}/version.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/version.rc)
  # windres does not see that the script's manifest changed.
  set_source_files_properties(${dir}/version.rc PROPERTIES OBJECT_DEPENDS ${TOVIK_RC_MANIFEST})
endfunction()
