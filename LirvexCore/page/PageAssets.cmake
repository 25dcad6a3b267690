# The page's shell, style sheets and scripts are the project's own files under assets/; they are
# compiled into lirvex_page as byte arrays so the page the library serves is exactly these files.
# Included by LirvexCore/CMakeLists.txt; run with -P it writes the generated source.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB assets LIST_DIRECTORIES false "${ASSET_DIR}/*")
  list(SORT assets)
  set(body "// Generated from LirvexCore/page/assets by PageAssets.cmake; do not edit.\n")
  string(APPEND body "#include \"LirvexCore/page/PageAssets.h\"\n\nnamespace lirvex {\nnamespace {\n")
  set(table "")
  set(index 0)
  foreach(asset IN LISTS assets)
    get_filename_component(name "${asset}" NAME)
    file(READ "${asset}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char asset${index}[] = {${bytes}0};\n")
    string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(asset${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "}  // namespace\n\nconst std::vector<PageAssets::Entry>& PageAssets::all() {\n")
  string(APPEND body "  static const std::vector<Entry> entries{\n${table}  };\n  return entries;\n}\n\n}  // namespace lirvex\n")
  file(WRITE "${OUTPUT}.tmp" "${body}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

file(GLOB lirvex_page_assets CONFIGURE_DEPENDS LIST_DIRECTORIES false "${CMAKE_CURRENT_LIST_DIR}/assets/*")
set(lirvex_page_assets_source "${CMAKE_CURRENT_BINARY_DIR}/page/PageAssetsData.cpp")
add_custom_command(OUTPUT "${lirvex_page_assets_source}"
  COMMAND "${CMAKE_COMMAND}" "-DASSET_DIR=${CMAKE_CURRENT_LIST_DIR}/assets"
    "-DOUTPUT=${lirvex_page_assets_source}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${lirvex_page_assets} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the page assets" VERBATIM)
target_sources(lirvex_page PRIVATE "${lirvex_page_assets_source}")
