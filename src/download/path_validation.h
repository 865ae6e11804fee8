// path_validation: whether a path typed by a user names something usable on this server.
// IsPathValid asks the file system about the path (following symbolic links) and accepts an
// existing directory or regular file; anything else comes back as an error whose message is
// the reason shown to the user. PathValidationHandler serves "/validate-path": POST with
// {"path": "..."}, answered with {"error"?, "path", "status"} (200 valid, 400 invalid).
// Nothing is ever created or changed on disk. Threads: stateless, call from any thread.
#pragma once

#include <string_view>

#include "platform/http/http.h"
#include "platform/result.h"

namespace download {

// Success, or one of: "path is empty", "path does not exist",
// "unable to access path: stat <path>: <system description>",
// "path is neither a file nor a directory".
Status IsPathValid(std::string_view path);

void PathValidationHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace download
