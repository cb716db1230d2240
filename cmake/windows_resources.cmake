# The icon (drawn once, web/icon.svg), version information and manifest of each Windows program,
# and its optional Authenticode signature. Nothing happens on other systems.
if(WIN32)
  enable_language(RC)
  find_program(BM_RSVG rsvg-convert REQUIRED)
  find_program(BM_ICOTOOL icotool REQUIRED)
  set(BM_ICON_SVG ${PROJECT_SOURCE_DIR}/web/icon.svg)
  set(BM_ICON_ICO ${PROJECT_BINARY_DIR}/resources/brindlemark.ico)
  set(sizes 16 20 24 32 40 48 64 256)
  set(pngs "")
  foreach(size IN LISTS sizes)
    list(APPEND pngs ${PROJECT_BINARY_DIR}/resources/icon-${size}.png)
  endforeach()
  set(png_commands "")
  foreach(size IN LISTS sizes)
    list(APPEND png_commands COMMAND ${BM_RSVG} -w ${size} -h ${size} ${BM_ICON_SVG} -o resources/icon-${size}.png)
  endforeach()
  # The largest size stays a PNG inside the icon file, as Windows expects from 256 pixels on.
  add_custom_command(
    OUTPUT ${BM_ICON_ICO}
    COMMAND ${CMAKE_COMMAND} -E make_directory resources
    ${png_commands}
    COMMAND ${BM_ICOTOOL} -c -o ${BM_ICON_ICO} ${pngs} -r resources/icon-256.png
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DEPENDS ${BM_ICON_SVG}
    COMMENT "Drawing the programs' icon"
    VERBATIM)
  add_custom_target(bm_icon DEPENDS ${BM_ICON_ICO})

  # Optional signing: a PEM certificate chain and its PEM private key; a file holding the key's
  # password when it has one (never the password itself, which would stay in the cache).
  set(BM_SIGN_CERT "" CACHE FILEPATH "Authenticode certificate (PEM) for signing the Windows programs")
  set(BM_SIGN_KEY "" CACHE FILEPATH "Private key (PEM) of that certificate")
  set(BM_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the private key's password, if any")
  set(BM_SIGN_TIMESTAMP "" CACHE STRING "Time-stamping server address (none: no time stamp)")
  if(BM_SIGN_CERT)
    find_program(BM_OSSLSIGNCODE osslsigncode REQUIRED)
  endif()
endif()

# Gives `target` the icon and version information (`description` is what Windows shows for it),
# and signs it after each link when a certificate is set.
function(bm_windows_program target description)
  if(NOT WIN32)
    return()
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set(BM_RC_DESCRIPTION ${description})
  get_target_property(BM_RC_FILE ${target} OUTPUT_NAME)
  if(NOT BM_RC_FILE)
    set(BM_RC_FILE ${target})
  endif()
  set(BM_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows_program.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${BM_ICON_ICO};${BM_RC_MANIFEST}")
  add_dependencies(${target} bm_icon)
  if(BM_SIGN_CERT)
    set(sign ${BM_OSSLSIGNCODE} sign -certs ${BM_SIGN_CERT} -key ${BM_SIGN_KEY} -n "${description}"
        -h sha256 -in $<TARGET_FILE:${target}> -out $<TARGET_FILE:${target}>.signed)
    if(BM_SIGN_PASSWORD_FILE)
      list(APPEND sign -readpass ${BM_SIGN_PASSWORD_FILE})
    endif()
    if(BM_SIGN_TIMESTAMP)
      list(APPEND sign -ts ${BM_SIGN_TIMESTAMP})
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE:${target}>.signed
      COMMAND ${sign}
      COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${target}>.signed $<TARGET_FILE:${target}>
      COMMENT "Signing ${target}"
      VERBATIM)
  endif()
endfunction()
