// The head of an HTTP request on the sign-in loopback listener, as any local
// program or web page can send it.

#include "fuzz/fuzz_support.hpp"
#include "platform/oauth_receiver.hpp"

using namespace quillory;
using Kind = platform::RedirectRequest::Kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = platform::read_redirect_request(fuzz::text_of(data, size), 51737);
  // A redirect handed to the page is our own loopback address and a URL
  // without blanks or control characters.
  if (request.kind == Kind::Redirect) {
    QY_FUZZ_CHECK(request.text.starts_with("http://127.0.0.1:51737/"));
    for (unsigned char c : request.text) QY_FUZZ_CHECK(c > 0x20 && c != 0x7f);
  }
  if (request.kind == Kind::InvalidUrl) QY_FUZZ_CHECK(!request.text.empty());
  return 0;
}
