#pragma once

// The command channel's transport: the "ipc" scheme (POST with JSON body,
// the invoke key and the window label in headers) and the script-message
// fallback. Both validate the caller before anything runs.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::platform {
class GtkApp;
}

namespace quillory::platform::ipc {

using Headers = std::vector<std::pair<std::string, std::string>>;

void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
            std::span<const std::uint8_t> body, const Headers& extra = {});

void handle_request(GtkApp& app, WebKitURISchemeRequest* request);
gboolean handle_script_message(GtkApp& app, WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply);

// Constant-time comparison for the per-launch key.
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace quillory::platform::ipc
