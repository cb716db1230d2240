# Turns files into C++ byte arrays at build time, so programs carry them inside their own image.
# bm_embed(<target> <symbol> <file>...) makes a static library <target> whose header
# "<symbol>.h" declares: struct EmbeddedFile { std::string_view path; std::string_view bytes; };
# and std::span<const EmbeddedFile> <symbol>(); paths are relative to BASE.
function(bm_embed target symbol base)
  set(files ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(gen ${outdir}/${symbol}.cpp)
  # The file list must reach the script as one argument.
  string(REPLACE ";" "$<SEMICOLON>" files_arg "${files}")
  add_custom_command(
    OUTPUT ${gen} ${outdir}/${symbol}.h
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen} -DHEADER=${outdir}/${symbol}.h -DSYMBOL=${symbol}
            -DBASE=${base} "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  add_library(${target} STATIC ${gen})
  target_include_directories(${target} PUBLIC ${outdir})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
