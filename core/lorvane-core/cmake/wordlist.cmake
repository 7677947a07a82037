# Compiles the word lists into the core library, so that the program needs no
# data file at run time: the BIP-39 English list (recovery words, an array of
# 2,048 words) and the EFF large list (passphrase suggestions, one text with a
# line feed after each word). Included by the core's CMakeLists.txt; run with
# -P it is the generator itself (LIST=bip39 or LIST=eff).
if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${IN}" words)
  list(LENGTH words n)
  if(LIST STREQUAL "bip39")
    set(expected 2048)
    set(pattern "^[a-z]+$")
  else()
    set(expected 7776)
    set(pattern "^[a-z]+(-[a-z]+)?$")
  endif()
  if(NOT n EQUAL expected)
    message(FATAL_ERROR "${IN}: ${n} words, expected ${expected}")
  endif()
  set(body "")
  foreach(w ${words})
    if(NOT w MATCHES "${pattern}")
      message(FATAL_ERROR "${IN}: unexpected word '${w}'")
    endif()
    if(LIST STREQUAL "bip39")
      string(APPEND body "    \"${w}\",\n")
    else()
      string(APPEND body "    \"${w}\\n\"\n")
    endif()
  endforeach()
  get_filename_component(source_name "${IN}" NAME)
  if(LIST STREQUAL "bip39")
    set(decl "extern const char* const kBip39English[2048];\nconst char* const kBip39English[2048] = {\n${body}};\n")
  else()
    set(decl "extern const char kEffLargeWords[];\nconst char kEffLargeWords[] =\n${body};\n")
  endif()
  file(WRITE "${OUT}.new"
    "// Generated from data/${source_name} by cmake/wordlist.cmake.\n"
    "namespace lorvane::wordlist {\n${decl}}  // namespace lorvane::wordlist\n")
  file(RENAME "${OUT}.new" "${OUT}")
  return()
endif()

if(TARGET lorvane-core-internal)
  foreach(lv_list bip39 eff)
    if(lv_list STREQUAL "bip39")
      set(lv_wordlist_in "${CMAKE_CURRENT_SOURCE_DIR}/data/bip39-english.txt")
      set(lv_wordlist_out "${CMAKE_CURRENT_BINARY_DIR}/generated/bip39_english.cpp")
    else()
      set(lv_wordlist_in "${CMAKE_CURRENT_SOURCE_DIR}/data/eff-large-wordlist.txt")
      set(lv_wordlist_out "${CMAKE_CURRENT_BINARY_DIR}/generated/eff_large_wordlist.cpp")
    endif()
    add_custom_command(
      OUTPUT "${lv_wordlist_out}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
      COMMAND "${CMAKE_COMMAND}" -DIN=${lv_wordlist_in} -DOUT=${lv_wordlist_out} -DLIST=${lv_list}
              -P "${CMAKE_CURRENT_LIST_FILE}"
      DEPENDS "${lv_wordlist_in}" "${CMAKE_CURRENT_LIST_FILE}"
      COMMENT "Embedding the ${lv_list} word list"
      VERBATIM)
    target_sources(lorvane-core-internal PRIVATE "${lv_wordlist_out}")
  endforeach()
endif()
