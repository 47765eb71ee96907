#pragma once

// Secrets kept by the desktop's credential service, one item per
// (service, account). Never a plaintext fallback.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Connects to the service; an error says why it cannot be reached.
  virtual Status open() = 0;
  // nullopt when there is no such item.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removing a missing item is no failure.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (libsecret) on the session bus.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace quillory::platform
