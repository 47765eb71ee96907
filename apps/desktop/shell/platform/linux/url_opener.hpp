#pragma once

// Opens URLs with the desktop's default handler (GIO, argv only: no shell is
// ever involved).

#include <functional>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// Refuses what no handler should get: an empty text, control characters or
// spaces, a text that is not an absolute URI, and schemes other than http,
// https, mailto and tel.
Status check_openable_url(std::string_view url);

// Opens the URL with its default handler. For app modules; pages go through
// UrlOpener, which applies their scope first.
Status open_url(std::string_view url);

class UrlOpener final : public Facility {
 public:
  using Scope = std::function<Status(std::string_view url)>;

  explicit UrlOpener(Scope scope) : scope_(std::move(scope)) {}

  std::string_view name() const override { return "opener"; }
  Status start(App&) override { return {}; }
  // "open_url" {url}
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;

 private:
  Scope scope_;
};

}  // namespace quillory::platform
