# The page's shell, style sheets and scripts are the project's own files under assets/; they are
# compiled into lirvex_page as byte arrays so the page the library serves is exactly these files.
# Included by LirvexCore/CMakeLists.txt; run with -P it writes the generated source.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB assets LIST_DIRECTORIES false "${ASSET_DIR}/*")
  list(SORT assets)
  # "name|path" pairs: the own files under their file names, then files from the pinned packages
  # under a name of their own.
  set(entries "")
  foreach(asset IN LISTS assets)
    get_filename_component(name "${asset}" NAME)
    list(APPEND entries "${name}|${asset}")
  endforeach()
  string(REPLACE "," ";" package_assets "${PACKAGE_ASSETS}")
  list(APPEND entries ${package_assets})
  set(body "// Generated from LirvexCore/page/assets by PageAssets.cmake; do not edit.\n")
  string(APPEND body "#include \"LirvexCore/page/PageAssets.h\"\n\nnamespace lirvex {\nnamespace {\n")
  set(table "")
  set(index 0)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 asset)
    if(EXISTS "${asset}")
      file(READ "${asset}" hex HEX)
    else()
      # Without the package the page still loads and says at once what is missing.
      string(HEX "throw new Error('${name} is not installed (scripts/setup installs it)');\n" hex)
    endif()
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
# The DOM patcher the shell inlines comes from the pinned rich-content packages
# (rich-content/package.json, installed by scripts/setup).
set(lirvex_rich_packages "${CMAKE_CURRENT_LIST_DIR}/rich-content/node_modules")
set(lirvex_morphdom "${lirvex_rich_packages}/morphdom/dist/morphdom-umd.min.js")
set(lirvex_page_package_assets "morphdom-umd.min.js|${lirvex_morphdom}")
set(lirvex_page_package_depends "")
if(EXISTS "${lirvex_morphdom}")
  list(APPEND lirvex_page_package_depends "${lirvex_morphdom}")
else()
  message(WARNING "morphdom is not installed (scripts/setup installs it); the reading page's shell cannot patch content")
endif()
set(lirvex_page_assets_source "${CMAKE_CURRENT_BINARY_DIR}/page/PageAssetsData.cpp")
add_custom_command(OUTPUT "${lirvex_page_assets_source}"
  COMMAND "${CMAKE_COMMAND}" "-DASSET_DIR=${CMAKE_CURRENT_LIST_DIR}/assets"
    "-DPACKAGE_ASSETS=${lirvex_page_package_assets}"
    "-DOUTPUT=${lirvex_page_assets_source}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${lirvex_page_assets} ${lirvex_page_package_depends} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the page assets" VERBATIM)
target_sources(lirvex_page PRIVATE "${lirvex_page_assets_source}")

# Copies "source|target" files from an npm packages folder into a build folder at build time and
# names the copies in `outputs`; a file that is not installed is left out with a note.
function(lirvex_copy_package_files outputs packages destination)
  set(copies "")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    if(NOT EXISTS "${packages}/${source}")
      message(STATUS "${source} is not installed (scripts/setup installs it); ${destination} stays incomplete")
      continue()
    endif()
    add_custom_command(OUTPUT "${destination}/${target}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${packages}/${source}" "${destination}/${target}"
      DEPENDS "${packages}/${source}" VERBATIM)
    list(APPEND copies "${destination}/${target}")
  endforeach()
  set(${outputs} "${copies}" PARENT_SCOPE)
endfunction()

# The shipped Latin faces, from the pinned font packages (fonts/package.json, installed by
# scripts/setup), copied into the build's Resources/Fonts under the library's file names, with
# their licences in Fonts/LICENSES. Each package ships subsets; the Latin subset is the one taken.
set(lirvex_font_packages "${CMAKE_CURRENT_LIST_DIR}/fonts/node_modules")
set(lirvex_fonts_dir "${CMAKE_BINARY_DIR}/Resources/Fonts")
set(lirvex_font_files
  "@fontsource-variable/instrument-sans/files/instrument-sans-latin-standard-normal.woff2|InstrumentSans-VF.woff2"
  "@fontsource-variable/instrument-sans/files/instrument-sans-latin-standard-italic.woff2|InstrumentSans-Italic-VF.woff2"
  "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-normal.woff2|SchibstedGrotesk-VF.woff2"
  "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-italic.woff2|SchibstedGrotesk-Italic-VF.woff2"
  "@fontsource-variable/space-grotesk/files/space-grotesk-latin-wght-normal.woff2|SpaceGrotesk-VF.woff2"
  "@fontsource-variable/source-serif-4/files/source-serif-4-latin-standard-normal.woff2|SourceSerif4-VF.woff2"
  "@fontsource-variable/source-serif-4/files/source-serif-4-latin-standard-italic.woff2|SourceSerif4-Italic-VF.woff2"
  "@fontsource/fragment-mono/files/fragment-mono-latin-400-normal.woff2|FragmentMono-Regular.woff2"
  "@fontsource/fragment-mono/files/fragment-mono-latin-400-italic.woff2|FragmentMono-Italic.woff2"
  "@fontsource-variable/instrument-sans/LICENSE|LICENSES/InstrumentSans-OFL.txt"
  "@fontsource-variable/schibsted-grotesk/LICENSE|LICENSES/SchibstedGrotesk-OFL.txt"
  "@fontsource-variable/space-grotesk/LICENSE|LICENSES/SpaceGrotesk-OFL.txt"
  "@fontsource-variable/source-serif-4/LICENSE|LICENSES/SourceSerif4-OFL.txt"
  "@fontsource/fragment-mono/LICENSE|LICENSES/FragmentMono-OFL.txt")
lirvex_copy_package_files(lirvex_font_outputs "${lirvex_font_packages}" "${lirvex_fonts_dir}" ${lirvex_font_files})
add_custom_target(lirvex_page_fonts ALL DEPENDS ${lirvex_font_outputs})

# The diagram and formula libraries, from the pinned rich-content packages, copied into the build's
# RichContent folder: exactly the files the reader may serve from it, with their licences.
set(lirvex_rich_dir "${CMAKE_BINARY_DIR}/RichContent")
set(lirvex_rich_files
  "mermaid/dist/mermaid.min.js|mermaid/mermaid.min.js"
  "mermaid/LICENSE|mermaid/LICENSE"
  "katex/dist/katex.min.js|katex/katex.min.js"
  "katex/dist/katex.min.css|katex/katex.min.css"
  "katex/LICENSE|katex/LICENSE")
foreach(face AMS-Regular Caligraphic-Bold Caligraphic-Regular Fraktur-Bold Fraktur-Regular Main-Bold
    Main-BoldItalic Main-Italic Main-Regular Math-BoldItalic Math-Italic SansSerif-Bold SansSerif-Italic
    SansSerif-Regular Script-Regular Size1-Regular Size2-Regular Size3-Regular Size4-Regular Typewriter-Regular)
  list(APPEND lirvex_rich_files "katex/dist/fonts/KaTeX_${face}.woff2|katex/fonts/KaTeX_${face}.woff2")
endforeach()
lirvex_copy_package_files(lirvex_rich_outputs "${lirvex_rich_packages}" "${lirvex_rich_dir}" ${lirvex_rich_files})
lirvex_copy_package_files(lirvex_rich_notices "${CMAKE_CURRENT_LIST_DIR}/rich-content" "${lirvex_rich_dir}"
  "THIRD_PARTY_NOTICES.md|THIRD_PARTY_NOTICES.md")
add_custom_target(lirvex_page_rich_content ALL DEPENDS ${lirvex_rich_outputs} ${lirvex_rich_notices})
