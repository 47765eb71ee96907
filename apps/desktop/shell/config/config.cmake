# The shell's build-time configuration: identity, windows, content security
# policies, the page permission table, the embedded pages and the window icon.
# Included by apps/desktop/CMakeLists.txt; defines the static library
# `quillory_config` (and `quillory_config_fixture` for the tests).

include_guard(GLOBAL)

set(_qc_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_qc_shell_dir "${_qc_dir}/..")
set(_qc_gen_dir "${CMAKE_CURRENT_BINARY_DIR}/quillory_config_generated")

set(QUILLORY_API_ORIGIN "https://api.quillory.app" CACHE STRING
    "Origin of the service API the pages call (https, no path)")
set(QUILLORY_AUTH_ORIGIN "https://auth.quillory.app" CACHE STRING
    "Origin of the hosted authentication backend (https, no path)")
set(QUILLORY_DEV_AUTH_ORIGIN "https://auth-dev.quillory.app" CACHE STRING
    "Origin of the authentication backend of development builds (https, no path)")
set(QUILLORY_UPDATER_PUBLIC_KEY "" CACHE STRING
    "Minisign public key that verifies update archives, base64 of the key file (empty: no updates in this build)")
# A development build still shows the embedded pages; its policy admits the
# local service and development server besides the origins above, which the
# pages it embeds call.
option(QUILLORY_DEV_BUILD "Serve the pages under the development policy (local service, development server)" OFF)
set(QUILLORY_DIST_DIR "${_qc_shell_dir}/../dist" CACHE PATH "The pages' build output to embed")

# The origins go verbatim into every page's Content-Security-Policy: a blank or
# a ";" in one would add sources or directives, so refuse them here already.
# Test builds may point the service and sign-in origins at the local
# stand-ins, which serve plain http on 127.0.0.1.
set(_qc_loopback_origins 0)
if(QUILLORY_TEST_AUTOMATION)
  set(_qc_loopback_origins 1)
endif()
foreach(_qc_var QUILLORY_API_ORIGIN QUILLORY_AUTH_ORIGIN QUILLORY_DEV_AUTH_ORIGIN)
  if("${${_qc_var}}" MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    continue()
  endif()
  if(_qc_loopback_origins AND NOT _qc_var STREQUAL "QUILLORY_DEV_AUTH_ORIGIN"
     AND "${${_qc_var}}" MATCHES "^http://127\\.0\\.0\\.1:[0-9]+$")
    continue()
  endif()
  message(FATAL_ERROR "${_qc_var} must be an https origin such as https://example.com, got '${${_qc_var}}'")
endforeach()
if(NOT "${QUILLORY_UPDATER_PUBLIC_KEY}" MATCHES "^[ \t]*[A-Za-z0-9+/=]*[ \t]*$")
  message(FATAL_ERROR "QUILLORY_UPDATER_PUBLIC_KEY must be base64 text")
endif()

find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::QUILLORY_BROTLIDEC)
  pkg_check_modules(QUILLORY_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
endif()
if(NOT TARGET PkgConfig::QUILLORY_CONFIG_SODIUM)
  pkg_check_modules(QUILLORY_CONFIG_SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3 REQUIRED)
endif()
find_program(QUILLORY_NODE_EXECUTABLE NAMES node nodejs REQUIRED)

set(_qc_codegen "${_qc_dir}/embed_assets.mjs" "${_qc_dir}/cpp_literals.mjs")

# Re-embed whenever a file under dist appears, changes or goes away.
# CONFIGURE_DEPENDS re-runs the glob on every build, so a dist that appears
# later is picked up too.
file(GLOB_RECURSE _qc_dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${QUILLORY_DIST_DIR}/*")
if(NOT _qc_dist_files)
  message(WARNING "quillory_config: no page build in ${QUILLORY_DIST_DIR}; "
                  "building the shell will fail until you run `npm ci && npm run build` in apps/desktop/web.")
  # A source embedded from an earlier dist must not pass for this one.
  file(REMOVE "${_qc_gen_dir}/embedded_assets.cpp")
endif()

add_custom_command(
  OUTPUT "${_qc_gen_dir}/embedded_assets.cpp"
  COMMAND "${QUILLORY_NODE_EXECUTABLE}" "${_qc_dir}/embed_assets.mjs"
          --dist "${QUILLORY_DIST_DIR}" --out "${_qc_gen_dir}/embedded_assets.cpp"
  DEPENDS ${_qc_codegen} ${_qc_dist_files}
  COMMENT "Embedding the pages from ${QUILLORY_DIST_DIR}"
  VERBATIM)

add_custom_command(
  OUTPUT "${_qc_gen_dir}/window_icon.cpp"
  COMMAND "${QUILLORY_NODE_EXECUTABLE}" "${_qc_dir}/embed_icon.mjs"
          --png "${_qc_shell_dir}/icons/32x32.png" --out "${_qc_gen_dir}/window_icon.cpp"
  DEPENDS "${_qc_dir}/embed_icon.mjs" "${_qc_dir}/cpp_literals.mjs" "${_qc_shell_dir}/icons/32x32.png"
  COMMENT "Embedding the default window icon"
  VERBATIM)

# The version every executable of this build runs as, and which its
# releases must name (scripts/package reads it from the executable).
set(QUILLORY_VERSION "" CACHE STRING "Version of this build, as its releases carry it (empty: the project's version)")
set(_qc_version_pattern
    "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
# Writes `out`, the source of config::app_version() for `version`.
function(quillory_app_version_source out version)
  if(NOT "${version}" MATCHES "${_qc_version_pattern}")
    message(FATAL_ERROR "the app version must be major.minor.patch (with an optional -pre-release and +build), "
      "got '${version}'")
  endif()
  set(QUILLORY_APP_VERSION "${version}")
  configure_file("${_qc_dir}/app_version.cpp.in" "${out}" @ONLY)
endfunction()
set(QUILLORY_APP_VERSION_USED "${QUILLORY_VERSION}")
if(QUILLORY_APP_VERSION_USED STREQUAL "")
  set(QUILLORY_APP_VERSION_USED "${PROJECT_VERSION}")
endif()
quillory_app_version_source("${_qc_gen_dir}/app_version.cpp" "${QUILLORY_APP_VERSION_USED}")

add_library(quillory_config STATIC
  "${_qc_gen_dir}/app_version.cpp"
  "${_qc_dir}/app_configuration.cpp"
  "${_qc_dir}/asset_server.cpp"
  "${_qc_dir}/asset_table.cpp"
  "${_qc_dir}/content_security_policy.cpp"
  "${_qc_dir}/perfect_hash.cpp"
  "${_qc_dir}/permission_table.cpp"
  "${_qc_gen_dir}/embedded_assets.cpp"
  "${_qc_gen_dir}/window_icon.cpp")
target_include_directories(quillory_config PUBLIC "${_qc_shell_dir}")
target_compile_features(quillory_config PUBLIC cxx_std_23)
target_link_libraries(quillory_config
  PUBLIC quillory_platform nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::QUILLORY_BROTLIDEC)
set_source_files_properties("${_qc_dir}/app_configuration.cpp" PROPERTIES COMPILE_DEFINITIONS
  "QUILLORY_API_ORIGIN=\"${QUILLORY_API_ORIGIN}\";QUILLORY_AUTH_ORIGIN=\"${QUILLORY_AUTH_ORIGIN}\";QUILLORY_DEV_AUTH_ORIGIN=\"${QUILLORY_DEV_AUTH_ORIGIN}\";QUILLORY_UPDATER_PUBKEY=\"${QUILLORY_UPDATER_PUBLIC_KEY}\";QUILLORY_DEV_BUILD=$<BOOL:${QUILLORY_DEV_BUILD}>;QUILLORY_LOOPBACK_ORIGINS=${_qc_loopback_origins}")

# A tiny page build embedded by the same script, so the tests see what the
# script really writes (hashes, index, compression) without the real pages.
file(GLOB_RECURSE _qc_fixture_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${_qc_dir}/testdata/dist/*")
add_custom_command(
  OUTPUT "${_qc_gen_dir}/fixture_assets.cpp"
  COMMAND "${QUILLORY_NODE_EXECUTABLE}" "${_qc_dir}/embed_assets.mjs"
          --dist "${_qc_dir}/testdata/dist" --out "${_qc_gen_dir}/fixture_assets.cpp"
          --function fixture_assets --namespace quillory::config::testing
  DEPENDS ${_qc_codegen} ${_qc_fixture_files}
  COMMENT "Embedding the asset fixture"
  VERBATIM)
add_library(quillory_config_fixture STATIC "${_qc_gen_dir}/fixture_assets.cpp")
# The tests compute SHA-256 themselves, independently of node's crypto.
target_link_libraries(quillory_config_fixture PUBLIC quillory_config PkgConfig::QUILLORY_CONFIG_SODIUM)

# The shell's test binary is defined after this file is included; link the
# fixture into it once the directory is fully read.
function(_quillory_config_link_tests)
  if(TARGET shell_tests)
    target_link_libraries(shell_tests PRIVATE quillory_config_fixture)
  endif()
endfunction()
cmake_language(DEFER CALL _quillory_config_link_tests)
