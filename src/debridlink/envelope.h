// envelope: reading an answer of the Debrid-Link API, whichever dialect sent it. The service's
// texts that become error messages (a body, a code) are bounded at kMaxMessageChars characters
// (utf8::Bounded): they are shown, logged and stored with a job.
// The public API wraps every answer: {"success": true, "value": ..., "pagination": {"page",
// "pages", "next", "previous"}} or {"success": false, "error": "<code>"}, with or without an
// error status. An object with a boolean "success" and a "value" is unwrapped before decoding;
// "success": false is an error carrying the service's code, whose message is a French text for
// the codes the service documents and the code itself for any other. Answers without an
// envelope (the described dialect) are the value themselves.
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_codec.h"
#include "platform/result.h"

namespace debridlink {

inline constexpr std::size_t kMaxMessageChars = 1000;

// One answer of a status below 400, its envelope taken off.
struct Answer {
  std::string body;                      // as received
  std::optional<json::Node> value;       // the envelope's "value"; nullopt: the body is the value
  std::optional<std::int64_t> nextPage;  // the page that pagination names after this one

  // Decodes the value (or the whole body) into `out`.
  template <class Out>
  Status DecodeInto(Out& out) const {
    if (value) return json::DecodeNode(*value, out);
    const json::Node parsed = TRY(json::Parse(body));
    return json::DecodeNode(parsed, out);
  }
};

// Reads the answer of an authorised call: "success": false is the service's coded error;
// another status of 400 or more is "HTTP error <status>: <body>".
Result<Answer> ReadAnswer(int status, std::string body);

// Why an answer with an error status failed, for the token endpoints' own error texts: the
// message of the service's code when the body is a "success": false envelope naming one,
// otherwise the body as received.
std::string FailureText(const std::string& body);

// What the person reads for one of the service's error codes: a French text for a known code,
// the code itself otherwise.
std::string ServiceErrorMessage(std::string_view code);

}  // namespace debridlink
