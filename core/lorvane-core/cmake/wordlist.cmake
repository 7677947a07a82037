# Compiles the BIP-39 English word list into the core library, so that the
# program needs no data file at run time. Included by the core's
# CMakeLists.txt; run with -P it is the generator itself.
if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${IN}" words)
  list(LENGTH words n)
  if(NOT n EQUAL 2048)
    message(FATAL_ERROR "${IN}: ${n} words, expected 2048")
  endif()
  set(body "")
  foreach(w ${words})
    if(NOT w MATCHES "^[a-z]+$")
      message(FATAL_ERROR "${IN}: unexpected word '${w}'")
    endif()
    string(APPEND body "    \"${w}\",\n")
  endforeach()
  file(WRITE "${OUT}.new"
    "// Generated from data/bip39-english.txt by cmake/wordlist.cmake.\n"
    "namespace lorvane::wordlist {\n"
    "extern const char* const kBip39English[2048];\n"
    "const char* const kBip39English[2048] = {\n${body}};\n"
    "}  // namespace lorvane::wordlist\n")
  file(RENAME "${OUT}.new" "${OUT}")
  return()
endif()

if(TARGET lorvane-core-internal)
  set(lv_wordlist_in "${CMAKE_CURRENT_SOURCE_DIR}/data/bip39-english.txt")
  set(lv_wordlist_out "${CMAKE_CURRENT_BINARY_DIR}/generated/bip39_english.cpp")
  add_custom_command(
    OUTPUT "${lv_wordlist_out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
    COMMAND "${CMAKE_COMMAND}" -DIN=${lv_wordlist_in} -DOUT=${lv_wordlist_out}
            -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS "${lv_wordlist_in}" "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Embedding the BIP-39 English word list"
    VERBATIM)
  target_sources(lorvane-core-internal PRIVATE "${lv_wordlist_out}")
endif()
