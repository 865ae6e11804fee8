// render_internal: the steps of rendering, reachable by the unit's own tests.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// One mustache tag, found the way the engine finds it (same delimiter and triple-brace rules), so
// the blocks and partials seen here are the ones the engine will see.
struct Tag {
  std::size_t start = 0;  // first character of the opening delimiter
  std::size_t end = 0;    // just after the closing delimiter
  char kind = 0;          // '#', '^', '/', '>', '$', '!', '&', '{' (triple), '=' or 0 (variable)
  std::string name;       // trimmed; the whole trimmed contents of a variable
};

// Every tag of `text` in order, following set-delimiter tags; fails on an unclosed tag or a
// malformed set-delimiter tag, with the engine's message. `file` names the text in errors.
Result<std::vector<Tag>> ScanTags(std::string_view file, std::string_view text);

// Reads a whole file; the error text is the OS message naming the path ("open P: ...").
Result<std::string> ReadFile(const std::string& path);

// Cuts the top-level `{{$name}}...{{/name}}` blocks out of `text`. A block's opening and closing
// tags that stand alone on their lines take their lines with them.
Result<Source> SplitBlocks(std::string file, std::string_view text);

// Renders `<dir><name>.pages.tmpl`, with `<dir>head.pages.tmpl` first when `withHead`.
void Render(http::ResponseWriter& w, const std::string& dir, std::string_view name,
            const Data& data, bool withHead);

}  // namespace renders::internal
