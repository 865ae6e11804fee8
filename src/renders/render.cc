#include "renders/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "platform/sys/sys.h"
#include "renders/compiled.h"
#include "renders/render_internal.h"

namespace renders {
namespace internal {
namespace {

constexpr std::string_view kTemplateDir = "./templates/";
constexpr std::string_view kHeadFile = "head.pages.tmpl";
constexpr std::string_view kPageSuffix = ".pages.tmpl";
// The server sniffs the content type from the first write, so the first write must carry a
// real start of the page rather than one short line.
constexpr std::size_t kWriteChunk = 4096;

using Mustache = kainjow::mustache::mustache;

Error templateError(std::string_view file, std::string_view message) {
  return Fail(ErrorCode::Internal, "template: " + std::string(file) + ": " + std::string(message));
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(begin, end - begin));
}

bool validDelimiter(std::string_view d) {
  for (const char ch : d) {
    if (ch == '=' || std::isspace(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// "=<% %>=" -> open "<%", close "%>"; false when malformed.
bool parseDelimiters(std::string_view contents, std::string& open, std::string& close) {
  if (contents.size() < 5 || contents.back() != '=') return false;
  const std::string inner = trim(contents.substr(1, contents.size() - 2));
  const std::size_t space = inner.find(' ');
  if (space == std::string::npos) return false;
  const std::size_t next = inner.find_first_not_of(' ', space + 1);
  if (next == std::string::npos) return false;
  const std::string newOpen = inner.substr(0, space);
  const std::string newClose = inner.substr(next);
  if (!validDelimiter(newOpen) || !validDelimiter(newClose)) return false;
  open = newOpen;
  close = newClose;
  return true;
}

void classify(std::string_view contents, Tag& tag) {
  static constexpr std::string_view kSigils = "#^/>&!$";
  if (!contents.empty() && kSigils.find(contents[0]) != std::string_view::npos) {
    tag.kind = contents[0];
    tag.name = trim(contents.substr(1));
    return;
  }
  tag.name = std::string(contents);
}

// Where the line of a tag starts, when only blanks stand before the tag on its line.
std::optional<std::size_t> standaloneStart(std::string_view text, std::size_t tagStart) {
  std::size_t k = tagStart;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  if (k == 0 || text[k - 1] == '\n') return k;
  return std::nullopt;
}

// Just past the line feed of a tag's line, when only blanks follow the tag on its line.
std::optional<std::size_t> standaloneEnd(std::string_view text, std::size_t tagEnd) {
  std::size_t k = tagEnd;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  if (k == text.size()) return k;
  if (text[k] == '\n') return k + 1;
  if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') return k + 2;
  return std::nullopt;
}

// Index of the tag that closes the block opened at tags[open], honouring nested sections.
Result<std::size_t> findBlockEnd(std::string_view file, const std::vector<Tag>& tags,
                                 std::size_t open) {
  std::vector<std::string> nested;
  for (std::size_t j = open + 1; j < tags.size(); ++j) {
    const Tag& t = tags[j];
    if (t.kind == '#' || t.kind == '^' || t.kind == '$') nested.push_back(t.name);
    if (t.kind != '/') continue;
    if (!nested.empty()) {
      nested.pop_back();
      continue;
    }
    if (t.name == tags[open].name) return j;
    return templateError(file, "Unopened section \"" + t.name + "\" at " + std::to_string(t.start) +
                                   " inside block \"" + tags[open].name + "\"");
  }
  return templateError(
      file, "Unclosed block \"" + tags[open].name + "\" at " + std::to_string(tags[open].start));
}

struct Span {
  std::size_t cutFrom, contentFrom, contentTo, cutTo;
};

// The text a block occupies (cut) and its content, with standalone tag lines removed whole.
Span blockSpan(std::string_view text, const Tag& open, const Tag& close) {
  Span s{open.start, open.end, close.start, close.end};
  const auto openStart = standaloneStart(text, open.start);
  const auto openEnd = standaloneEnd(text, open.end);
  if (openStart && openEnd) {
    s.cutFrom = *openStart;
    s.contentFrom = *openEnd;
  }
  const auto closeStart = standaloneStart(text, close.start);
  const auto closeEnd = standaloneEnd(text, close.end);
  if (closeStart && closeEnd) {
    s.contentTo = *closeStart;
    s.cutTo = *closeEnd;
  }
  // A whole block on one line of its own ("{{$head}}{{/head}}") takes that line with it.
  if (openStart && closeEnd) {
    s.cutFrom = *openStart;
    s.cutTo = *closeEnd;
  }
  if (s.contentTo < s.contentFrom) s.contentTo = s.contentFrom;
  return s;
}

// A page ready to execute: its parsed text and every sub-template it may reach.
// Once loaded, a page never changes: every render of it shares it.
struct Page {
  std::string file;
  std::string text;                           // what the engine parses
  std::map<std::string, std::string> blocks;  // name -> text
  std::map<std::string, std::string> origin;  // name -> file that defined it
  std::map<std::string, Data> partials;       // the blocks, as the engine takes them
  std::unique_ptr<const Compiled> compiled;   // null: the engine renders it
  std::string withoutData;                    // compiled pages: the output over no data at all
};

// Every partial reachable from `text` must be defined, and none may include itself (the engine
// would recurse without end).
Status checkPartials(const Page& page, const std::string& file, std::string_view text,
                     std::vector<std::string>& path, std::set<std::string>& checked) {
  const std::vector<Tag> tags = TRY(ScanTags(file, text));
  for (const Tag& t : tags) {
    if (t.kind != '>') continue;
    const auto block = page.blocks.find(t.name);
    if (block == page.blocks.end()) {
      return templateError(file, "no such template \"" + t.name + "\"");
    }
    for (const std::string& open : path) {
      if (open == t.name) return templateError(file, "template \"" + t.name + "\" includes itself");
    }
    if (checked.contains(t.name)) continue;
    path.push_back(t.name);
    TRY(checkPartials(page, page.origin.at(t.name), block->second, path, checked));
    path.pop_back();
    checked.insert(t.name);
  }
  return {};
}

bool isBlank(std::string_view text) {
  for (const char ch : text) {
    if (!std::isspace(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

Status addSource(Page& page, const Source& source) {
  for (const auto& [name, text] : source.blocks) {
    const Mustache parsed{text};
    if (!parsed.is_valid()) return templateError(source.file, parsed.error_message());
    // A page may redefine a sub-template of the head file: its own definition wins, except an
    // empty one, which only stands in for a sub-template the set lacks. A page that is rendered
    // both ways declares `{{$head}}{{/head}}` and so works with and without the head file.
    if (isBlank(text) && page.blocks.contains(name)) continue;
    page.blocks[name] = text;
    page.origin[name] = source.file;
  }
  return {};
}

// The engine parses a partial's text again at every use in every render. The same text written
// in place of its tag renders the same (the engine renders a partial in the context of its tag
// and gives its lines no indentation), except where a set-delimiter tag would then reach past
// the partial's end: such pages keep their partials.
Result<bool> changesDelimiters(const Page& page, std::string_view body) {
  const auto anyDelimiterTag = [](const std::vector<Tag>& tags) {
    for (const Tag& t : tags) {
      if (t.kind == '=') return true;
    }
    return false;
  };
  if (anyDelimiterTag(TRY(ScanTags("", body)))) return true;
  for (const auto& [name, text] : page.blocks) {
    if (anyDelimiterTag(TRY(ScanTags(page.origin.at(name), text)))) return true;
  }
  return false;
}

// `text` with each partial tag replaced by the partial's own text, recursively (checkPartials
// has made sure that every partial exists and none includes itself).
Result<std::string> withPartialsInlined(const Page& page, const std::string& file,
                                        std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (const Tag& t : TRY(ScanTags(file, text))) {
    if (t.kind != '>') continue;
    out.append(text.substr(copied, t.start - copied));
    out += TRY(withPartialsInlined(page, page.origin.at(t.name), page.blocks.at(t.name)));
    copied = t.end;
  }
  out.append(text.substr(copied));
  return out;
}

Result<Source> readSource(const std::string& dir, const std::string& file) {
  const std::string text = TRY(ReadFile(dir + file));
  return SplitBlocks(file, text);
}

// The text the engine takes for a page: the page's own with its partials written in, unless
// a set-delimiter tag keeps them apart.
Result<std::string> engineText(Page& page, const std::string& body) {
  const Mustache parsed{body};
  if (!parsed.is_valid()) return templateError(page.file, parsed.error_message());
  std::vector<std::string> path;
  std::set<std::string> checked;
  TRY(checkPartials(page, page.file, body, path, checked));
  if (TRY(changesDelimiters(page, body))) {
    for (const auto& [blockName, text] : page.blocks) page.partials.emplace(blockName, Data(text));
    return body;
  }
  std::string inlined = TRY(withPartialsInlined(page, page.file, body));
  const Mustache whole{inlined};
  if (!whole.is_valid()) return templateError(page.file, whole.error_message());
  return inlined;
}

Result<Page> loadPage(const std::string& dir, std::string_view name, bool withHead) {
  Page page;
  page.file = std::string(name) + std::string(kPageSuffix);
  if (withHead) {
    const Source head = TRY(readSource(dir, std::string(kHeadFile)));
    TRY(addSource(page, head));
  }
  const Source source = TRY(readSource(dir, page.file));
  TRY(addSource(page, source));
  page.text = TRY(engineText(page, source.body));
  if (page.partials.empty()) page.compiled = Compiled::Compile(page.text);
  // Over no data every key is absent, so the output is always the same: made once here.
  if (page.compiled && !page.compiled->Execute(NoData(), page.withoutData)) page.compiled.reset();
  return page;
}

// What identifies a file's content without reading it: a rewrite, a replacement (new inode) or a
// change of size or modification time makes another stamp.
struct Stamp {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Stamp{info.st_ino, info.st_size,
               std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Parsed pages, kept while their files keep their stamps. A page is shared by the renders that
// use it and by the cache, so a page replaced here lives on until its last render ends.
class PageCache {
 public:
  // The page for `key` parsed from files that still have `stamps`, or nullptr.
  std::shared_ptr<const Page> Find(const std::string& key, const std::vector<Stamp>& stamps) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.stamps != stamps) return nullptr;
    return it->second.page;
  }
  void Put(const std::string& key, const std::vector<Stamp>& stamps,
           std::shared_ptr<const Page> page) {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{stamps, std::move(page)};
  }

 private:
  struct Entry {
    std::vector<Stamp> stamps;
    std::shared_ptr<const Page> page;
  };
  std::mutex mu_;  // guards entries_; never held while a file is read, parsed or rendered
  std::map<std::string, Entry> entries_;  // key: the files' paths
};

PageCache& pageCache() {
  static PageCache cache;
  return cache;
}

// The stamps of the files a page is made of, or nullopt when one cannot be read (loading the
// page then gives the error).
std::optional<std::vector<Stamp>> stampsOf(const std::string& dir, std::string_view name,
                                           bool withHead) {
  std::vector<Stamp> stamps;
  if (withHead) {
    auto head = stampOf(dir + std::string(kHeadFile));
    if (!head) return std::nullopt;
    stamps.push_back(*head);
  }
  auto page = stampOf(dir + std::string(name) + std::string(kPageSuffix));
  if (!page) return std::nullopt;
  stamps.push_back(*page);
  return stamps;
}

// The keys of the innermost ForViewer alive on this thread, or nullptr.
thread_local const Data* viewerKeys = nullptr;

// The data's values over the viewer's keys, with the set's sub-templates as the only partials.
class PageContext : public kainjow::mustache::context<std::string> {
 public:
  PageContext(const Data* data, const Data* beneath, const std::map<std::string, Data>& partials)
      : partials_(partials) {
    if (beneath != nullptr) push(beneath);
    push(data);
  }

  const Data* get_partial(const std::string& name) const override {
    const auto it = partials_.find(name);
    return it == partials_.end() ? nullptr : &it->second;
  }

 private:
  const std::map<std::string, Data>& partials_;
};

// Collects the engine's output and passes it to the writer in chunks.
class WriterStream {
 public:
  explicit WriterStream(http::ResponseWriter& w) : w_(w) {}
  WriterStream& operator<<(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kWriteChunk) Flush();
    return *this;
  }
  void Flush() {
    if (buffer_.empty()) return;
    w_.Write(buffer_);
    buffer_.clear();
  }
  bool Empty() const { return buffer_.empty(); }

 private:
  http::ResponseWriter& w_;
  std::string buffer_;
};

// The engine keeps state while it renders, so each render parses the page's text anew.
void executeWithEngine(http::ResponseWriter& w, const Page& page, const Data& data) {
  Mustache tmpl{page.text};
  PageContext context(&data, viewerKeys, page.partials);
  WriterStream out(w);
  tmpl.render(context, out);
  if (tmpl.is_valid()) return out.Flush();
  const std::string message = "template: " + page.file + ": " + tmpl.error_message();
  if (out.Empty() && !w.HeadersSent()) return http::TextError(w, 500, message);
  // Part of the page is out already: its status stays, and the error text follows it.
  out.Flush();
  w.Write(message + "\n");
}

// Each thread renders into a buffer it keeps, so a page costs no allocation once the buffer has
// grown to its size. A buffer grown past kKeptBuffer by a very large page is not kept.
constexpr std::size_t kKeptBuffer = std::size_t{64} * 1024;
thread_local std::string spareBuffer;

void execute(http::ResponseWriter& w, const Page& page, const Data& data) {
  if (!page.compiled) return executeWithEngine(w, page, data);
  if (data.is_empty_object() && viewerKeys == nullptr) {
    if (!page.withoutData.empty()) w.Write(page.withoutData);
    return;
  }
  std::string out = std::move(spareBuffer);  // a render nested in a write starts its own
  out.clear();
  if (!page.compiled->Execute(data, out, viewerKeys)) return executeWithEngine(w, page, data);
  if (!out.empty()) w.Write(out);
  if (out.capacity() <= kKeptBuffer) spareBuffer = std::move(out);
}

}  // namespace

Result<std::vector<Tag>> ScanTags(std::string_view file, std::string_view text) {
  std::string open = "{{";
  std::string close = "}}";
  std::vector<Tag> tags;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, open.size(), open) != 0) {
      ++pos;
      continue;
    }
    const bool braces = open == "{{" && close == "}}";
    std::size_t contentsAt = pos + open.size();
    const bool triple = braces && pos != text.size() - 2 && text[contentsAt] == '{';
    const std::string closing = triple ? "}}}" : close;
    if (triple) ++contentsAt;
    const std::size_t closeAt = text.find(closing, contentsAt);
    if (closeAt == std::string_view::npos) {
      return templateError(file, "Unclosed tag at " + std::to_string(pos));
    }
    const std::string contents = trim(text.substr(contentsAt, closeAt - contentsAt));
    Tag tag{pos, closeAt + closing.size(), 0, ""};
    if (!contents.empty() && contents[0] == '=') {
      if (!parseDelimiters(contents, open, close)) {
        return templateError(file, "Invalid set delimiter tag at " + std::to_string(pos));
      }
      tag.kind = '=';
    } else if (triple) {
      tag.kind = '{';
      tag.name = contents;
    } else {
      classify(contents, tag);
    }
    tags.push_back(std::move(tag));
    pos = tags.back().end;
  }
  return tags;
}

Result<std::string> ReadFile(const std::string& path) {
  const sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrorCode::Internal, "open " + path + ": " + sys::ErrnoText(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorCode::Internal, "read " + path + ": " + sys::ErrnoText(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<Source> SplitBlocks(std::string file, std::string_view text) {
  const std::vector<Tag> tags = TRY(ScanTags(file, text));
  Source source{std::move(file), "", {}};
  std::vector<std::string> sections;  // sections open at the top level
  std::size_t copied = 0;             // text before this index is in the body or in a block
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const Tag& t = tags[i];
    if (t.kind == '#' || t.kind == '^') sections.push_back(t.name);
    if (t.kind == '/' && !sections.empty()) sections.pop_back();
    if (t.kind != '$') continue;
    if (!sections.empty()) {
      return templateError(source.file, "block \"" + t.name + "\" at " + std::to_string(t.start) +
                                            " is inside a section");
    }
    if (t.name.empty()) {
      return templateError(source.file, "block without a name at " + std::to_string(t.start));
    }
    const std::size_t j = TRY(findBlockEnd(source.file, tags, i));
    const Span span = blockSpan(text, t, tags[j]);
    std::string content(text.substr(span.contentFrom, span.contentTo - span.contentFrom));
    if (!source.blocks.emplace(t.name, std::move(content)).second) {
      return templateError(source.file, "block \"" + t.name + "\" is defined twice");
    }
    source.body.append(text.substr(copied, span.cutFrom - copied));
    copied = span.cutTo;
    i = j;
  }
  source.body.append(text.substr(copied));
  return source;
}

void Render(http::ResponseWriter& w, const std::string& dir, std::string_view name,
            const Data& data, bool withHead) {
  // The files are looked at before they are read, so a page is never kept under a stamp newer
  // than its text: an edit always makes the next request parse again.
  const auto stamps = stampsOf(dir, name, withHead);
  const std::string key = (withHead ? "head+" : "") + dir + std::string(name);
  std::shared_ptr<const Page> page = stamps ? pageCache().Find(key, *stamps) : nullptr;
  // On an event loop only a kept, compiled page is rendered: reading and parsing files, or the
  // engine's slower render, are a handler thread's.
  if (w.OnLoop() && (!page || !page->compiled)) return w.HandOver();
  if (!page) {
    auto loaded = loadPage(dir, name, withHead);
    if (!loaded) return http::TextError(w, 500, loaded.error().message);
    page = std::make_shared<const Page>(std::move(*loaded));
    if (stamps) pageCache().Put(key, *stamps, page);
  }
  execute(w, *page, data);
}

}  // namespace internal

ForViewer::ForViewer(Data keys) : keys_(std::move(keys)), outer_(internal::viewerKeys) {
  internal::viewerKeys = &keys_;
}

ForViewer::~ForViewer() { internal::viewerKeys = outer_; }

Data NoData() { return Data(Data::type::object); }

Data Map(std::initializer_list<Entry> entries) {
  Data map(Data::type::object);
  for (const Entry& entry : entries) Put(map, entry.key, std::move(entry.value));
  return map;
}

void Put(Data& map, const std::string& key, Data value) {
  if (map.is_object()) map[key] = std::move(value);
}

void renderTemplate(http::ResponseWriter& w, std::string_view name, const Data& data) {
  internal::Render(w, std::string(internal::kTemplateDir), name, data, true);
}

void renderPartial(http::ResponseWriter& w, std::string_view name, const Data& data) {
  internal::Render(w, std::string(internal::kTemplateDir), name, data, false);
}

}  // namespace renders
