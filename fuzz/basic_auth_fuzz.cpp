// The console's Authorization header and Base64 decoding.
//
// The input is tried as a header value; it is also encoded as credentials
// (cut at the first ':' into user and password) that must decode back.
#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "fuzz_support.h"
#include "web/api.h"

namespace {

using vesk::fuzz::check;

bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vesk::fuzz::asText(data, size);

  if (auto cred = vesk::web::parseBasicAuth(in)) {
    check(cred->first.find(':') == std::string::npos);
    auto again =
        vesk::web::parseBasicAuth("Basic " + vesk::base::base64(cred->first + ":" + cred->second));
    check(again && *again == *cred);
  }

  if (auto decoded = vesk::web::base64Decode(in)) {
    auto pad = static_cast<size_t>(std::count(in.begin(), in.end(), '='));
    check(in.size() % 4 == 0 && pad <= 2 && decoded->size() == in.size() / 4 * 3 - pad);
    for (char c : in)
      check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            oneOf(c, "+/="));
    auto back = vesk::web::base64Decode(vesk::base::base64(*decoded));
    check(back && *back == *decoded);
  }

  std::string bytes(in);
  check(vesk::web::base64Decode(vesk::base::base64(bytes)) == bytes);
  size_t colon = bytes.find(':');
  std::string user = bytes.substr(0, colon);
  std::string pass = colon == std::string::npos ? "" : bytes.substr(colon + 1);
  for (const char* scheme : {"Basic ", "basic ", "BASIC "}) {
    auto cred = vesk::web::parseBasicAuth(scheme + vesk::base::base64(user + ":" + pass));
    check(cred && cred->first == user && cred->second == pass);
  }
  check(!vesk::web::parseBasicAuth("Bearer " + vesk::base::base64(user + ":" + pass)));
  return 0;
}
