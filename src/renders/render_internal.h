// render_internal: the steps of rendering, reachable by the unit's own tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result.h"
#include "renders/render.h"

namespace renders::internal {

// A file split into its own text and the named sub-templates it defines.
struct Source {
  std::string file;                           // file name without the directory, for errors
  std::string body;                           // the text outside the blocks
  std::map<std::string, std::string> blocks;  // block name -> block text
};

// Reads a whole file; the error text is the OS message naming the path ("open P: ...").
Result<std::string> ReadFile(const std::string& path);

// Cuts the top-level `{{$name}}...{{/name}}` blocks out of `text`. A block's opening and closing
// tags that stand alone on their lines take their lines with them.
Result<Source> SplitBlocks(std::string file, std::string_view text);

// Renders `<dir><name>.pages.tmpl`, with `<dir>head.pages.tmpl` first when `withHead`.
void Render(http::ResponseWriter& w, const std::string& dir, std::string_view name,
            const Data& data, bool withHead);

}  // namespace renders::internal
