# Generated sources of quilm_shell: the application configuration (config/) and the embedded web build
# (ui/), both turned into C++ by scripts/generate/quilm_generate.cpp. Also the quilm-headless target.
# Included from src/CMakeLists.txt after the libraries are defined.

set(QUILM_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(QUILM_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QUILM_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)

add_executable(quilm_generate ${CMAKE_SOURCE_DIR}/scripts/generate/quilm_generate.cpp)
target_link_libraries(quilm_generate PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLI ZLIB::ZLIB
                      PkgConfig::GDK_PIXBUF OpenSSL::Crypto)

# The self-update feed and its minisign public key (the key file, or the Base64 of its text). Without a
# key the build's update check refuses to run.
set(QUILM_UPDATE_ENDPOINT "https://github.com/cindermoorex/quilm-launcher/releases/latest/download/latest.json"
    CACHE STRING "Self-update feed (latest.json) over https")
set(QUILM_UPDATE_PUBKEY_FILE "" CACHE FILEPATH "minisign public-key file the self-update verifies against")
set(QUILM_UPDATE_PUBKEY "" CACHE STRING "The same key as the Base64 of its file (instead of the file)")
set(QUILM_UPDATE_KEY_DEPENDS "")
if(QUILM_UPDATE_PUBKEY_FILE)
  set(QUILM_UPDATE_KEY_DEPENDS ${QUILM_UPDATE_PUBKEY_FILE})
endif()

add_custom_command(
  OUTPUT ${QUILM_GEN_DIR}/config.cpp
  COMMAND quilm_generate config ${CMAKE_SOURCE_DIR}/config/app.json
          ${CMAKE_SOURCE_DIR}/config/capabilities/main.json
          ${CMAKE_SOURCE_DIR}/src/shell/permissions.json ${QUILM_GEN_DIR}/config.cpp
          ${QUILM_UPDATE_ENDPOINT} "${QUILM_UPDATE_PUBKEY_FILE}" "${QUILM_UPDATE_PUBKEY}"
  DEPENDS quilm_generate ${CMAKE_SOURCE_DIR}/config/app.json ${CMAKE_SOURCE_DIR}/config/capabilities/main.json
          ${CMAKE_SOURCE_DIR}/src/shell/permissions.json ${QUILM_UPDATE_KEY_DEPENDS}
  COMMENT "Generating the application configuration"
  VERBATIM)

# The web build runs again whenever a source of the UI changes; its output goes into this build folder.
find_program(QUILM_NPM npm REQUIRED)
file(GLOB_RECURSE QUILM_UI_SOURCES CONFIGURE_DEPENDS ${QUILM_UI_DIR}/src/* ${QUILM_UI_DIR}/public/*)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
  # npm ci again whenever the lock file is newer than what node_modules was installed from.
  COMMAND sh -c "[ node_modules/.package-lock.json -nt package-lock.json ] || ${QUILM_NPM} ci --no-audit --no-fund --loglevel=error"
  COMMAND ${QUILM_NPM} run --silent build -- --outDir ${QUILM_UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
  WORKING_DIRECTORY ${QUILM_UI_DIR}
  DEPENDS ${QUILM_UI_SOURCES} ${QUILM_UI_DIR}/index.html ${QUILM_UI_DIR}/package.json
          ${QUILM_UI_DIR}/package-lock.json ${QUILM_UI_DIR}/vite.config.ts ${QUILM_UI_DIR}/tsconfig.json
          ${CMAKE_SOURCE_DIR}/config/app.json
  COMMENT "Building the web UI"
  VERBATIM)

add_custom_command(
  OUTPUT ${QUILM_GEN_DIR}/assets.cpp
  COMMAND quilm_generate assets ${QUILM_UI_DIST} ${CMAKE_SOURCE_DIR}/src/shell/bridge.js ${QUILM_GEN_DIR}/assets.cpp
          /images/quilm-logo.png
  DEPENDS quilm_generate ${CMAKE_BINARY_DIR}/ui-dist.stamp ${CMAKE_SOURCE_DIR}/src/shell/bridge.js
  COMMENT "Embedding the web assets"
  VERBATIM)

target_sources(quilm_shell PRIVATE ${QUILM_GEN_DIR}/config.cpp ${QUILM_GEN_DIR}/assets.cpp)

# quilm-headless: the back end behind a loopback HTTP server (tests and development; not installed).
file(CONFIGURE OUTPUT ${QUILM_GEN_DIR}/headless_main.cpp
     CONTENT "#include \"bridge/program.h\"\n\nint main(int argc, char** argv) { return quilm::bridge::run_headless(argc, argv); }\n")
add_executable(quilm-headless ${QUILM_GEN_DIR}/headless_main.cpp)
target_link_libraries(quilm-headless PRIVATE quilm_bridge quilm_seams)
set_target_properties(quilm-headless PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(quilm-headless quilm_resources)

# The desktop entry (in place of the Windows version resource and icon group), beside the executable.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quilm.desktop
     CONTENT "[Desktop Entry]\nType=Application\nName=QUILM\nComment=QUILM — Dedicated Server Launcher\nExec=${CMAKE_BINARY_DIR}/quilm\nIcon=${CMAKE_SOURCE_DIR}/ui/public/images/quilm-logo.png\nCategories=Game;\nStartupWMClass=quilm\nTerminal=false\n")
