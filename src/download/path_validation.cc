#include "download/path_validation.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/json/json_codec.h"
#include "platform/record/record.h"
#include "platform/sys/sys.h"

namespace download {
namespace {

// The body of a validation request: {"path": "..."}; a missing path is the empty string.
struct ValidationRequest {
  std::string Path;
};

}  // namespace
}  // namespace download

template <>
struct record::Table<download::ValidationRequest> {
  static constexpr std::string_view kRecord = "ValidationRequest";
  static constexpr std::string_view kName = "";  // JSON only
  static constexpr auto kColumns =
      std::tuple{Member("Path", &download::ValidationRequest::Path).Json("path")};
};

namespace download {
namespace {

Error accessError(std::string_view path, int err) {
  return Fail(ErrorCode::Invalid,
              "unable to access path: stat " + std::string(path) + ": " + sys::ErrnoText(err));
}

}  // namespace

Status IsPathValid(std::string_view path) {
  if (path.empty()) return Fail(ErrorCode::Invalid, "path is empty");
  // The C call would silently cut the path at a NUL byte and judge another file.
  if (path.find('\0') != std::string_view::npos) return accessError(path, EINVAL);
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(ErrorCode::NotFound, "path does not exist");
    return accessError(path, err);
  }
  if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return {};
  return Fail(ErrorCode::Invalid, "path is neither a file nor a directory");
}

void PathValidationHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::TextError(w, 405, "Invalid request method");
  ValidationRequest in;
  if (!json::Decode(r.body, in)) return http::TextError(w, 400, "Invalid request body");
  const Status valid = IsPathValid(in.Path);
  nlohmann::json answer = {{"path", in.Path}, {"status", "valid"}};
  if (!valid) {
    answer["status"] = "invalid";
    answer["error"] = valid.error().message;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(valid ? 200 : 400);
  // The encoder cannot fail on a map of strings (bad UTF-8 becomes U+FFFD), so the answer
  // always goes out whole.
  w.Write(json::Encode(answer));
}

}  // namespace download
