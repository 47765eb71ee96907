/*
 * Gives the updater's HTTP requests their own user agent on top of the platform's default options,
 * and answers client creation, bundle lookup and installation with fixed error texts.
 */
#include "updater_client.hpp"

// Placeholder bodies until the download, verification and installation land.

namespace quillory::updater {

std::expected<UpdateClient, std::string> make_update_client(std::string_view) {
  return std::unexpected(std::string("the update client is not built yet"));
}

platform::HttpClientOptions update_http_options() { return platform::default_http_client_options(update_user_agent()); }

std::string update_user_agent() { return "quillory-updater/0.1"; }

std::expected<std::filesystem::path, std::string> bundle_path_for(const std::filesystem::path&) {
  return std::unexpected(std::string("Failed to determine updater package extract path."));
}

// Returns before the progress callback is touched, so callers learn the outcome from the result
// alone.
std::expected<void, std::string> download_and_install(const UpdateClient&, const std::filesystem::path&,
                                                      std::string_view, std::string_view, const DownloadProgress&) {
  return std::unexpected(std::string("the update client is not built yet"));
}

}  // namespace quillory::updater
