/*
 * Builds a small directory tree under the temp directory, sends hand-made requests straight to
 * file server handlers, and compares the recorded status, fields and body with tables of expected
 * answers. No socket is involved: a handler writes into a ResponseRecorder, whose prepared count
 * tells an answer made ready in memory from one read from the disk. The early tests share one
 * handler with default options, while later ones build handlers with their own options and change
 * the files between requests. Because a kept file shows only from a repeated request on, those
 * tests ask at least twice before judging. The last test calls the range parser directly, without
 * any files.
 */
#include "platform/http/fileserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/http/fileserver_internal.h"
#include "platform/http/gunzip_testing.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"
#include "platform/http/recorder.h"

namespace http {
namespace {

namespace fs = std::filesystem;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The same instant in two forms: 1700000000 seconds after the epoch is 22:13:20 GMT on 14 November
// 2023. Change one and the other must follow, or the Last-Modified and 304 expectations fail.
constexpr std::time_t kMtime = 1700000000;
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
// The final slash matters, because the tests append a path below the root directly to this string.
constexpr const char* kPrefix = "/templates/assets/";

// Overwrites an existing file in place, so it keeps its inode, and then sets a fixed modification
// time. Callers thus get a new content that neither the modification time nor, at equal length,
// the size gives away.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement. A stream still open here could
  // flush after the times are set and move the modification time to now.
  std::ofstream(p, std::ios::binary) << content;
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Gives a test a fresh tree and a handler over it with default options. Tests that need other
// options replace server_ or build a local handler on the same root.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's tree. Tests within
    // one process reuse the name one after another, so whatever is left there is removed first.
    base_ = fs::temp_directory_path() / ("fileserver_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    // The served root sits one level down, which leaves room in base_ for files that exist and are
    // readable but lie outside the root.
    root_ = base_ / "assets";
    writeFile(root_ / "index.html", "<p>root index</p>");
    writeFile(root_ / "app.css", "body{color:red}");
    writeFile(root_ / "range.txt", "0123456789abcdefghij");
    writeFile(root_ / "notes", "plain words");
    // The explicit length takes the three bytes as they are. They are not text and the extension
    // is unknown, so the type expected later comes from looking at the content.
    writeFile(root_ / "blob.unknownext", std::string("\x01\x02\x03", 3));
    writeFile(root_ / "empty.txt", "");
    writeFile(root_ / "sub" / "index.html", "<p>sub index</p>");
    writeFile(root_ / "list" / "b.txt", "b");
    writeFile(root_ / "list" / "a<b>&.txt", "a");
    fs::create_directories(root_ / "list" / "dir");
    writeFile(base_ / "outside.txt", "secret");
    // Two ways out of the root: a link to a file outside, and below it a link to the parent
    // directory, through which outside.txt can be named as "up/outside.txt". Both targets exist,
    // so a 404 for them means refusal, not absence.
    fs::create_symlink(base_ / "outside.txt", root_ / "escape.txt");
    fs::create_symlink(base_, root_ / "up");
    // An absolute link whose target lies inside the root. It is expected to be served, which shows
    // that where a link leads decides, not that it is a link.
    fs::create_symlink(root_ / "app.css", root_ / "alias.css");
    writeFile(root_ / "locked.txt", "no");
    fs::permissions(root_ / "locked.txt", fs::perms::none);
    server_ = FileServer(kPrefix, root_.string());
  }
  void TearDown() override {
    // This form of permissions throws when the file is missing, so a test has to leave locked.txt
    // in place for the tree to be removed after it.
    fs::permissions(root_ / "locked.txt", fs::perms::owner_all);
    fs::remove_all(base_);
  }

  // Vendor files with a gzip copy, and with both a brotli and a gzip copy.
  void writeVendorCopies() {
    writeFile(root_ / "vendor" / "lib.js", "var lib = 1;");
    writeFile(root_ / "vendor" / "lib.js.gz", "GZIPPED-BYTES");
    writeFile(root_ / "vendor" / "both.js", "var both = 2;");
    writeFile(root_ / "vendor" / "both.js.gz", "GZ");
    writeFile(root_ / "vendor" / "both.js.br", "BROTLI");
  }

  // Puts the prefix before `rest` and calls the handler directly. No URL parsing or cleaning
  // happens on the way, so "../" and even a zero byte reach the handler exactly as the test wrote
  // them.
  ResponseRecorder get(const std::string& rest, const HeaderList& headers = {},
                       const char* method = "GET", const std::string& rawPath = "",
                       const char* query = "") {
    Request r;
    r.method = method;
    r.path = kPrefix + rest;
    r.rawPath = rawPath;
    r.rawQuery = query;
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    ResponseRecorder w;
    server_(w, r);
    return w;
  }

  fs::path base_, root_;
  Handler server_;
};

TEST_F(FileServerTest, ServesFilesDirectoriesAndRedirects) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a zero byte in the middle
    // that a C string would cut off.
    std::string rest;
    const char* query;
    int status;
    const char* type;
    const char* body;  // nullptr: not checked
    const char* location;
  };
  // Redirects are relative to the request's own URL and carry the query along. From
  // "/templates/assets/sub", "sub/?v=1" leads to "/templates/assets/sub/?v=1"; from
  // "/templates/assets/app.css/", "../app.css" climbs out of the would-be directory and leads to
  // "/templates/assets/app.css". Names that try to leave the root get the same 404 text as a
  // missing file, so the answer does not tell whether the target exists.
  const Case cases[] = {
      {"app.css", "", 200, "text/css; charset=utf-8", "body{color:red}", ""},
      {"alias.css", "", 200, "text/css; charset=utf-8", "body{color:red}", ""},
      {"notes", "", 200, "text/plain; charset=utf-8", "plain words", ""},
      {"blob.unknownext", "", 200, "application/octet-stream", nullptr, ""},
      {"", "", 200, "text/html; charset=utf-8", "<p>root index</p>", ""},
      {"sub/", "", 200, "text/html; charset=utf-8", "<p>sub index</p>", ""},
      {"sub", "v=1", 301, "", "", "sub/?v=1"},
      {"sub/index.html", "", 301, "", "", "./"},
      {"index.html", "x=2", 301, "", "", "./?x=2"},
      {"app.css/", "", 301, "", "", "../app.css"},
      {"missing.js", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"app.css/inner", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"../outside.txt", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"../../../../etc/passwd", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"escape.txt", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"up/outside.txt", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {std::string("a\0b", 3), "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const auto w = get(c.rest, {}, "GET", "", c.query);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    if (c.body != nullptr) {
      EXPECT_EQ(w.body, c.body);
    }
    // The table's empty string also covers the answers that should have no Location, since an
    // absent field compares equal to it.
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    // For "" and "sub/" the date has to be that of the index.html served. The directories
    // themselves are never given kMtime, so taking the directory's time would fail here.
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Last-Modified"), kLastModified);
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
    }
  }
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop the superuser from opening a file, so the refusal under test
  // cannot be provoked then.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto w = get("locked.txt");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
}

TEST_F(FileServerTest, ListingEscapesNames) {
  const auto w = get("list/");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The link and the visible text are escaped differently. In the link "<" becomes %3C first and
  // the "&" left in the URL then becomes "&amp;"; the text is only HTML-escaped. Names are
  // expected in sorted order although b.txt was created first, and a directory gets a final slash.
  EXPECT_EQ(w.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%3Cb%3E&amp;.txt\">a&lt;b&gt;&amp;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, PrefixAndEscapedFormMustBothShorten) {
  struct Case {
    std::string path;
    std::string rawPath;
    int status;
  };
  // The prefix has to match the decoded path and, when given, the escaped one. "app%2Ecss" is
  // escaped after the prefix, so both shorten and the file is found; "/templates%2Fassets/"
  // decodes to the prefix but does not begin with it, hence 404. "/templates/assetsapp.css" misses
  // only the slash that ends the prefix.
  const Case cases[] = {
      {"/templates/assets/app.css", "", 200},
      {"/templates/assets/app.css", "/templates/assets/app%2Ecss", 200},
      {"/templates/assets/app.css", "/templates%2Fassets/app.css", 404},
      {"/templates/assetsapp.css", "", 404},
      {"/other/app.css", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.rawPath);
    Request r;
    r.method = "GET";
    r.path = c.path;
    r.rawPath = c.rawPath;
    ResponseRecorder w;
    server_(w, r);
    EXPECT_EQ(w.code, c.status);
  }
}

TEST_F(FileServerTest, MissingRootIsNotFound) {
  // A root that does not exist is no failure when the handler is made; it shows only as a 404 when
  // a request comes.
  Handler h = FileServer(kPrefix, (base_ / "nowhere").string());
  Request r;
  r.method = "GET";
  r.path = "/templates/assets/app.css";
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.code, 404);
}

TEST_F(FileServerTest, ConditionalRequests) {
  struct Case {
    const char* name;
    const char* method;
    HeaderList headers;
    int status;
  };
  // The order of precedence is what these cases pin down. A tag in If-None-Match silences
  // If-Modified-Since, so the same date that gives 304 alone gives 200 beside it; "If-Match: *"
  // likewise silences an If-Unmodified-Since that would give 412. These files have no ETag, so a
  // named tag never matches. A 304 is for GET and HEAD: on POST, "If-None-Match: *" turns into 412
  // and If-Modified-Since is ignored.
  const Case cases[] = {
      {"same date", "GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"later date", "HEAD", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"earlier date", "GET", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200},
      {"bad date", "GET", {{"If-Modified-Since", "soon"}}, 200},
      {"since on POST", "POST", {{"If-Modified-Since", kLastModified}}, 200},
      {"unmodified since earlier",
       "GET",
       {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       412},
      {"unmodified since same", "GET", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"none-match any", "GET", {{"If-None-Match", "*"}}, 304},
      {"none-match any on POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"none-match tag beats date",
       "GET",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kLastModified}},
       200},
      {"match tag without etag", "GET", {{"If-Match", "\"v1\""}}, 412},
      {"match any",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = get("app.css", c.headers, c.method);
    EXPECT_EQ(w.code, c.status);
    // A 304 has no body, so the fields describing one must be gone even if they were set before
    // the conditions were evaluated.
    if (c.status == 304) {
      EXPECT_FALSE(w.headers.Has("Content-Type"));
      EXPECT_FALSE(w.headers.Has("Content-Length"));
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    std::string range;
    HeaderList extra;
    int status;
    const char* contentRange;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=0-4", {}, 206, "bytes 0-4/20", "01234"},
      {"bytes=-3", {}, 206, "bytes 17-19/20", "hij"},
      {"bytes=15-", {}, 206, "bytes 15-19/20", "fghij"},
      {"bytes=5-100", {}, 206, "bytes 5-19/20", "56789abcdefghij"},
      {"bytes= 2-3 ,", {}, 206, "bytes 2-3/20", "23"},
      {"bytes=30-", {}, 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=-0", {}, 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=a-b", {}, 416, "", "invalid range\n"},
      {"bytes=4-2", {}, 416, "", "invalid range\n"},
      {"items=0-1", {}, 416, "", "invalid range\n"},
      {"bytes=0-19,0-19", {}, 200, "", "0123456789abcdefghij"},
      {"bytes=0-4", {{"If-Range", kLastModified}}, 206, "bytes 0-4/20", "01234"},
      {"bytes=0-4",
       {{"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       "",
       "0123456789abcdefghij"},
      {"bytes=0-4", {{"If-Range", "\"v1\""}}, 200, "", "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Request r;
    r.method = "GET";
    r.path = std::string(kPrefix) + "range.txt";
    r.headers.Add("Range", c.range);
    for (const auto& [k, v] : c.extra) r.headers.Add(k, v);
    ResponseRecorder w;
    server_(w, r);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.body, c.body);
    // The body of a 416 is an error text, not bytes of the file, so these fields are checked only
    // for 200 and 206.
    if (c.status != 416) {
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
      EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(FileServerTest, MultipleRangesAsMultipart) {
  const auto w = get("range.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(w.code, 206);
  const std::string type = w.headers.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is read from the answer's own Content-Type, so the expected body can be built
  // without knowing it beforehand.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // The first delimiter has no line break before it, the later ones do, and the last ends in "--".
  // Each part repeats the file's type, because the answer's own Content-Type is taken up by the
  // multipart type.
  EXPECT_EQ(
      w.body,
      "--" + b +
          "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
          "\r\n--" + b +
          "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
          "\r\n--" + b + "--\r\n");
  // The length counts delimiters and part heads too, not just the four bytes of the file.
  EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
}

// Every part of a multipart answer carries its own head: a short header asking for many tiny
// ranges would make an answer many times the file. Past the bound the file goes whole.
TEST_F(FileServerTest, TooManyRangesGetTheWholeFile) {
  // Four bytes for each allowed range keep the largest request valid. With 2 * kMaxRanges ranges
  // the last offset is 4 * kMaxRanges - 2, still inside, and the bytes asked for are half the
  // file. Only the number of ranges can then be the reason for a whole answer, not their sum or a
  // missed overlap.
  const std::string content(4 * kMaxRanges, 'x');
  writeFile(root_ / "wide.txt", content);
  // Asks for single bytes at even offsets, so the ranges neither touch nor overlap: for n = 3 it
  // gives "bytes=0-0,2-2,4-4".
  auto ranges = [](std::size_t n) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < n; ++i)
      header += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return header;
  };
  struct Case {
    std::size_t ranges;
    int status;
  };
  // The bound itself is still answered in parts; one range more is the first to get the whole
  // file.
  const Case cases[] = {{2, 206}, {kMaxRanges, 206}, {kMaxRanges + 1, 200}, {2 * kMaxRanges, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    const auto w = get("wide.txt", {{"Range", ranges(c.ranges)}});
    EXPECT_EQ(w.code, c.status);
    if (c.status == 200) {
      // Compared inside EXPECT_TRUE so that a failure prints the size instead of two long runs of
      // the same letter.
      EXPECT_TRUE(w.body == content) << w.body.size() << " bytes";
    } else {
      EXPECT_TRUE(w.headers.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
      std::size_t parts = 0;
      // One Content-Range line stands in the head of each part, and the file holds nothing but
      // "x", so counting these lines counts the parts.
      for (std::size_t at = w.body.find("Content-Range: "); at != std::string::npos;
           at = w.body.find("Content-Range: ", at + 1))
        ++parts;
      EXPECT_EQ(parts, c.ranges);
    }
  }
}

TEST_F(FileServerTest, HeadAndEmptyFiles) {
  // HEAD honours the range as GET does: the length is that of the part, 5, not that of the file,
  // 20.
  const auto head = get("range.txt", {{"Range", "bytes=0-4"}}, "HEAD");
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.headers.Get("Content-Length"), "5");
  EXPECT_EQ(head.body, "");
  // A client that always sends a range still gets an empty file.
  const auto empty = get("empty.txt", {{"Range", "bytes=0-5"}});
  // No range can overlap a file of zero bytes, which for a longer file would mean 416, so the
  // empty file is a case of its own.
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.headers.Get("Content-Length"), "0");
}

// A "name.br" or "name.gz" beside a file stands in for it when the client takes that coding (the
// one it weighs highest, brotli on a tie), never for a range, and never once the file is newer.
TEST_F(FileServerTest, PrecompressedCopiesAndCacheRules) {
  writeVendorCopies();
  writeFile(root_ / "vendor" / "br-only.css", "p{}");
  writeFile(root_ / "vendor" / "br-only.css.br", "BR");
  writeFile(root_ / "stale.css", "new");
  writeFile(root_ / "stale.css.gz", "OLD");
  // writeFile gives both files the same time, and a copy as old as its file still counts. Moving
  // the file 60 seconds ahead is what makes stale.css.gz too old to use.
  const timespec later[2] = {{kMtime + 60, 0}, {kMtime + 60, 0}};
  ::utimensat(AT_FDCWD, (root_ / "stale.css").c_str(), later, 0);
  FileServerOptions options;
  // The first matching rule wins and "/" matches everything, so it has to come last; in front it
  // would give the vendor files "no-cache" as well.
  options.cache = {{"/vendor/", "public, max-age=604800"}, {"/", "no-cache"}};
  server_ = FileServer(kPrefix, root_.string(), options);
  struct Case {
    const char* name;
    std::string rest;
    HeaderList headers;
    int status;
    const char* body;
    const char* encoding;
    const char* vary;
    const char* cache;
  };
  // Vary depends on whether a usable copy exists, not on what this client got: the plain lib.js
  // carries it, while stale.css and app.css do not. A coding without a copy is passed over even
  // when weighed highest, so "br, gzip;q=0.8" gets the gzip copy of lib.js. In "br;q=0, *" the
  // star lets gzip in while brotli stays refused.
  const Case cases[] = {
      {"gzip taken",
       "vendor/lib.js",
       {{"Accept-Encoding", "br, gzip;q=0.8"}},
       200,
       "GZIPPED-BYTES",
       "gzip",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"gzip refused",
       "vendor/lib.js",
       {{"Accept-Encoding", "gzip;q=0"}},
       200,
       "var lib = 1;",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"no Accept-Encoding",
       "vendor/lib.js",
       {},
       200,
       "var lib = 1;",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"a range comes from the file itself",
       "vendor/lib.js",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-2"}},
       206,
       "var",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"a copy older than its file is ignored",
       "stale.css",
       {{"Accept-Encoding", "gzip"}},
       200,
       "new",
       "",
       "",
       "no-cache"},
      {"no copy at all",
       "app.css",
       {{"Accept-Encoding", "gzip"}},
       200,
       "body{color:red}",
       "",
       "",
       "no-cache"},
      {"brotli preferred on a tie",
       "vendor/both.js",
       {{"Accept-Encoding", "gzip, deflate, br"}},
       200,
       "BROTLI",
       "br",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"the higher weight wins",
       "vendor/both.js",
       {{"Accept-Encoding", "br;q=0.5, gzip;q=0.9"}},
       200,
       "GZ",
       "gzip",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"brotli refused",
       "vendor/both.js",
       {{"Accept-Encoding", "br;q=0, *"}},
       200,
       "GZ",
       "gzip",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"both refused",
       "vendor/both.js",
       {{"Accept-Encoding", "br;q=0, gzip;q=0"}},
       200,
       "var both = 2;",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"both there, no Accept-Encoding",
       "vendor/both.js",
       {},
       200,
       "var both = 2;",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"a range of both comes from the file",
       "vendor/both.js",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=4-7"}},
       206,
       "both",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"only a brotli copy, gzip asked",
       "vendor/br-only.css",
       {{"Accept-Encoding", "gzip"}},
       200,
       "p{}",
       "",
       "Accept-Encoding",
       "public, max-age=604800"},
      {"only a brotli copy, brotli asked",
       "vendor/br-only.css",
       {{"Accept-Encoding", "br"}},
       200,
       "BR",
       "br",
       "Accept-Encoding",
       "public, max-age=604800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = get(c.rest, c.headers);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.headers.Get("Vary"), c.vary);
    EXPECT_EQ(w.headers.Get("Cache-Control"), c.cache);
    EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
    // The type follows the name asked for, not the copy that is sent: lib.js.gz still goes out as
    // JavaScript.
    if (std::string(c.rest).find(".js") != std::string::npos) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
  // HEAD tells what GET would send, without the body.
  const auto head = get("vendor/both.js", {{"Accept-Encoding", "br"}}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Encoding"), "br");
  // Six is the length of "BROTLI"; the file itself has 13 bytes, so HEAD has to go through the
  // same choice of copy as GET.
  EXPECT_EQ(head.headers.Get("Content-Length"), "6");
  EXPECT_EQ(head.headers.Get("Vary"), "Accept-Encoding");
  // Revalidation: the cached copy is confirmed with a 304 that keeps its lifetime.
  const auto again = get("vendor/lib.js", {{"If-Modified-Since", kLastModified}});
  EXPECT_EQ(again.code, 304);
  EXPECT_EQ(again.headers.Get("Cache-Control"), "public, max-age=604800");
}

// Options that keep a file in memory as soon as it has been read once.
FileServerOptions keptAtOnce(FileServerOptions options = {}) {
  // The fixture writes its files just before asking for them, so with the default of one second
  // they would not be kept yet. The options come in by value, and the caller's other settings pass
  // through unchanged.
  options.inMemory.settle = std::chrono::milliseconds(0);
  return options;
}

// Flattens the fields into one text, so that a single comparison covers names, values and repeated
// fields, and a failure shows both lists.
std::string fieldsOf(const ResponseRecorder& w) {
  std::string out;
  for (const auto& [k, v] : w.headers.All()) out.append(k).append(": ").append(v).append("\n");
  return out;
}

// A file kept in memory answers as it would from the disk: same status, fields and body, for
// the file itself, its brotli and gzip copies, HEAD, an empty file and a sniffed type. Of a
// file above the sendfile(2) threshold only the copies come from memory.
TEST_F(FileServerTest, KeptFilesAnswerAsFromTheDisk) {
  writeVendorCopies();
  // One byte over the threshold puts the file itself on the sendfile path while its small copy can
  // still be kept.
  writeFile(root_ / "vendor" / "big.css", std::string(kSendFileFrom + 1, 'p'));
  writeFile(root_ / "vendor" / "big.css.gz", "BIG-GZ");
  FileServerOptions options;
  options.cache = {{"/vendor/", "public, max-age=604800"}, {"/", "no-cache"}};
  FileServerOptions fromDisk = options;
  // A budget of zero keeps nothing, which makes this handler the reference the other is measured
  // against.
  fromDisk.inMemory.totalBytes = 0;
  const Handler disk = FileServer(kPrefix, root_.string(), fromDisk);
  const Handler kept = FileServer(kPrefix, root_.string(), keptAtOnce(options));
  struct Case {
    std::string rest;
    const char* method;
    HeaderList headers;
    // False for the two requests that end at big.css itself; its gzip copy is expected from
    // memory.
    bool fromMemory = true;
  };
  const Case cases[] = {
      {"vendor/big.css", "GET", {{"Accept-Encoding", "gzip"}}},
      {"vendor/big.css", "GET", {}, false},
      {"vendor/big.css", "HEAD", {}, false},
      {"app.css", "GET", {}},
      {"app.css", "HEAD", {}},
      {"vendor/lib.js", "GET", {{"Accept-Encoding", "gzip"}}},
      {"vendor/lib.js", "GET", {}},
      {"vendor/lib.js", "HEAD", {{"Accept-Encoding", "gzip"}}},
      {"vendor/lib.js", "GET", {{"Accept-Encoding", "br"}}},
      {"vendor/both.js", "GET", {{"Accept-Encoding", "gzip, deflate, br"}}},
      {"vendor/both.js", "GET", {{"Accept-Encoding", "br;q=0.5, gzip"}}},
      {"vendor/both.js", "GET", {{"Accept-Encoding", "br;q=0, gzip;q=0"}}},
      {"vendor/both.js", "HEAD", {{"Accept-Encoding", "br"}}},
      {"empty.txt", "GET", {}},
      {"blob.unknownext", "GET", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest + " " + c.method + (c.headers.empty() ? "" : " " + c.headers[0].second));
    auto ask = [&](const Handler& h) {
      Request r;
      r.method = c.method;
      r.path = kPrefix + c.rest;
      for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
      ResponseRecorder w;
      w.Header().Set("X-Content-Type-Options", "nosniff");  // set in front, as the site does
      h(w, r);
      return w;
    };
    const auto expected = ask(disk);
    (void)ask(kept);  // read from the disk, and kept
    // The handler lives through all the cases, so a file may already be kept from an earlier one.
    // Only this second answer is certain to follow a read, and so only it is judged.
    const auto got = ask(kept);
    EXPECT_EQ(expected.prepared, 0);
    // Status, fields and body have to be equal on both ways, so this count is the only sign that
    // memory was used at all.
    EXPECT_EQ(got.prepared, c.fromMemory ? 1 : 0);
    EXPECT_EQ(got.code, expected.code);
    EXPECT_EQ(fieldsOf(got), fieldsOf(expected));
    EXPECT_EQ(got.body, expected.body);
  }
}

// With gzipKept, a text file outside the folders of copies goes gzipped, once kept, to clients
// that take gzip, from its first request on; the file itself to the others, to ranges and after
// conditions. Every answer of it says that it varies; a file too small, of another type or with
// copies beside it is left as before. A change is served at the next request, gzipped afresh.
TEST_F(FileServerTest, OwnTextFilesGoGzippedOnceKept) {
  std::string script;
  // Makes 3580 bytes: 10 lines of 15, 90 of 17 and 100 of 19. That lies within the 1 KB to 64 KB
  // that qualify for packing, and the repetition makes it shrink well.
  for (int i = 0; i < 200; ++i) {
    script += "var line" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  }
  writeFile(root_ / "own.js", script);
  writeFile(root_ / "page.css", "body{margin:0}");  // under 1 KB
  writeFile(root_ / "data.bin", script);            // not a text type
  writeVendorCopies();
  FileServerOptions options = keptAtOnce();
  // Packing in memory applies only outside the folders searched for copies. With the default of
  // "/" the whole root would be such a folder and own.js would never qualify.
  options.precompressedUnder = {"/vendor/"};
  options.gzipKept = true;
  server_ = FileServer(kPrefix, root_.string(), options);
  struct Case {
    const char* name;
    std::string rest;
    HeaderList headers;
    int status;
    std::string body;  // as the client reads it, unpacked
    const char* encoding;
    const char* vary;
  };
  const std::string gzip = "gzip, deflate, br";
  // Brotli is not made in memory, so a client that refuses gzip but takes brotli gets the plain
  // script. Vary is expected on the range and the 304 too, since both speak for a resource that
  // has a packed form. data.bin holds the same bytes as own.js, so only its extension can keep it
  // from being packed.
  const Case cases[] = {
      {"gzip taken", "own.js", {{"Accept-Encoding", gzip}}, 200, script, "gzip", "Accept-Encoding"},
      {"no Accept-Encoding", "own.js", {}, 200, script, "", "Accept-Encoding"},
      {"gzip refused",
       "own.js",
       {{"Accept-Encoding", "gzip;q=0, br"}},
       200,
       script,
       "",
       "Accept-Encoding"},
      {"a range comes from the file itself",
       "own.js",
       {{"Accept-Encoding", gzip}, {"Range", "bytes=0-8"}},
       206,
       "var line0",
       "",
       "Accept-Encoding"},
      {"a revalidation",
       "own.js",
       {{"Accept-Encoding", gzip}, {"If-Modified-Since", kLastModified}},
       304,
       "",
       "",
       "Accept-Encoding"},
      {"a small file", "page.css", {{"Accept-Encoding", gzip}}, 200, "body{margin:0}", "", ""},
      {"not a text type", "data.bin", {{"Accept-Encoding", gzip}}, 200, script, "", ""},
      {"a vendor copy",
       "vendor/lib.js",
       {{"Accept-Encoding", "gzip"}},
       200,
       "GZIPPED-BYTES",
       "gzip",
       "Accept-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int time = 0; time < 2; ++time) {  // the first request of a file, then one from memory
      const auto w = get(c.rest, c.headers);
      EXPECT_EQ(w.code, c.status);
      EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding);
      // Only own.js is really gzipped. The vendor copy holds the plain words "GZIPPED-BYTES",
      // which no unpacker would accept, so it is compared as it stands.
      EXPECT_EQ(std::string(c.encoding) == "gzip" && c.rest == "own.js" ? internal::Gunzip(w.body)
                                                                        : w.body,
                c.body);
      EXPECT_EQ(w.headers.Get("Vary"), c.vary);
      if (c.status != 304) {
        EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
        EXPECT_EQ(w.headers.Get("Last-Modified"), kLastModified);
      }
    }
  }
  // A third of 3580 is 1193 bytes; the bound shows that packing took place and was worth it,
  // without fixing an exact size.
  EXPECT_LT(get("own.js", {{"Accept-Encoding", "gzip"}}).body.size(), script.size() / 3);
  const auto head = get("own.js", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.body, "");

  // Edited in place, its size and times put back: the next request unpacks to the new text.
  std::string edited = script;
  // Both strings have nine characters, so the size stays the same, and writeFile puts the
  // modification time back. Size and modification time alone therefore cannot show this edit, and
  // an answer packed from the old text has to be given up all the same.
  edited.replace(0, 9, "let line0");
  writeFile(root_ / "own.js", edited);
  const auto after = get("own.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(after.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(internal::Gunzip(after.body), edited);
}

// What is kept in memory follows the disk: each change below is seen at the next request, a
// file back in place is kept again, and a name that now leads out of the root is refused
// however it was kept.
TEST_F(FileServerTest, KeptFilesFollowTheDisk) {
  // A root of its own, because the cases rename, remove and replace it as a whole, which would
  // break the tree the fixture has to clean up.
  const fs::path dir = base_ / "kept";
  const fs::path outside = base_ / "elsewhere";
  writeFile(outside / "f.txt", "from outside");
  const auto putBackTime = [](const fs::path& p) {
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  const std::string notFound = "404 page not found\n";
  struct Case {
    const char* name;
    std::string file;  // below the root
    bool withCopy;     // a gzip copy beside it at first
    // Runs once the file is known to be kept. It captures the local paths by reference and is
    // called only inside this test, while they still exist.
    std::function<void()> change;
    int status;
    std::string body;
    const char* encoding;
  };
  const Case cases[] = {
      {"replaced by another file of the same size and time", "f.txt", false,
       [&] {
         // "version two" is as long as "version one" and gets the same time, but the rename brings
         // in another file under the old name.
         writeFile(dir / "next", "version two");
         fs::rename(dir / "next", dir / "f.txt");
       },
       200, "version two", ""},
      {"grown in place, its time put back", "f.txt", false,
       [&] {
         // Appending moves the modification time to now, so it is put back after the temporary
         // stream has closed; the size is then the plain sign of the change.
         std::ofstream(dir / "f.txt", std::ios::app) << " and more";
         putBackTime(dir / "f.txt");
       },
       200, "version one and more", ""},
      {"removed", "f.txt", false, [&] { fs::remove(dir / "f.txt"); }, 404, notFound, ""},
      {"replaced by a link out of the root", "f.txt", false,
       [&] {
         // The name stays and a readable file is behind it, but it now lies outside the root, so
         // it has to be refused like a missing one.
         fs::remove(dir / "f.txt");
         fs::create_symlink(outside / "f.txt", dir / "f.txt");
       },
       404, notFound, ""},
      {"its folder moved out and linked back", "deep/f.txt", false,
       [&] {
         // The file is the very one that was kept, with its identity, size and times unchanged.
         // Only the way to it now leads out of the root, so comparing the file alone would wrongly
         // let the kept answer through.
         fs::rename(dir / "deep", base_ / "moved");
         fs::create_symlink(base_ / "moved", dir / "deep");
       },
       404, notFound, ""},
      {"its folder replaced by a link out", "deep/f.txt", false,
       [&] {
         // Here the link leads to another folder that also has an f.txt, so the name still opens,
         // but with content from outside.
         fs::remove_all(dir / "deep");
         fs::create_symlink(outside, dir / "deep");
       },
       404, notFound, ""},
      {"the whole root replaced", "f.txt", false,
       [&] {
         // The handler was made before the swap and has to find the new directory under the old
         // path, not go on serving the one moved away.
         fs::rename(dir, base_ / "moved");
         writeFile(dir / "f.txt", "version new");
       },
       200, "version new", ""},
      {"a gzip copy put beside it", "f.txt", false, [&] { writeFile(dir / "f.txt.gz", "PACKED"); },
       200, "PACKED", "gzip"},
      {"its gzip copy removed", "f.txt", true, [&] { fs::remove(dir / "f.txt.gz"); }, 200,
       "version one", ""},
      {"a brotli copy put beside its gzip one", "f.txt", true,
       [&] { writeFile(dir / "f.txt.br", "BROTLI"); }, 200, "BROTLI", "br"},
      {"its gzip copy grown older than the file", "deep/f.txt", true,
       [&] {
         // Sixty seconds older than the file makes the copy too old to use, though nobody touched
         // the file itself.
         const timespec older[2] = {{kMtime - 60, 0}, {kMtime - 60, 0}};
         ::utimensat(AT_FDCWD, (dir / "deep" / "f.txt.gz").c_str(), older, 0);
       },
       200, "version one", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, including links put in place of files or folders.
    // remove_all deletes a link and not what it points to, so the files in `outside` last for all
    // the cases.
    fs::remove_all(dir);
    fs::remove_all(base_ / "moved");
    writeFile(dir / c.file, "version one");
    if (c.withCopy) writeFile(dir / (c.file + ".gz"), "PACKED");
    // A new handler for each case starts with nothing kept, so no answer can stem from an earlier
    // case.
    const Handler h = FileServer(kPrefix, dir.string(), keptAtOnce());
    auto ask = [&] {
      Request r;
      r.method = "GET";
      r.path = kPrefix + c.file;
      // Both codings are taken with equal weight, so a brotli copy put beside a gzip one has to
      // win at once.
      r.headers.Add("Accept-Encoding", "gzip, br");
      ResponseRecorder w;
      h(w, r);
      return w;
    };
    const std::string first = c.withCopy ? "PACKED" : "version one";
    EXPECT_EQ(ask().body, first);
    const auto kept = ask();
    // Proves that the file is in memory before the change is made. Without this the checks below
    // would pass even if nothing were ever kept.
    EXPECT_EQ(kept.prepared, 1);
    EXPECT_EQ(kept.body, first);
    c.change();
    const auto after = ask();
    EXPECT_EQ(after.code, c.status);
    EXPECT_EQ(after.body, c.body);
    EXPECT_EQ(after.headers.Get("Content-Encoding"), c.encoding);
    // Files that are now missing or refused leave nothing to keep; for the others one more request
    // has to come from memory again, with the new content.
    if (c.status != 200) continue;
    const auto again = ask();
    EXPECT_EQ(again.prepared, 1);
    EXPECT_EQ(again.body, c.body);
    EXPECT_EQ(again.headers.Get("Content-Encoding"), c.encoding);
  }
}

// Only a plain GET or HEAD of a small file that has settled comes from memory; ranges and
// conditions are answered from the disk as before, and a type set in front is kept.
TEST_F(FileServerTest, WhatIsNeverAnsweredFromMemory) {
  // One byte over the largest size that is kept.
  writeFile(root_ / "large.txt", std::string(kKeptFileBytes + 1, 'x'));
  struct Case {
    const char* name;
    FileServerOptions options;
    std::string rest;
    HeaderList headers;
    int status;
  };
  FileServerOptions justWritten;
  // The fixture stamps its files with a time in 2023, far more than an hour ago. Going by the
  // modification time alone they would count as settled, so expecting them not to be kept also
  // checks that a time put back does not fool the rule.
  justWritten.inMemory.settle = std::chrono::hours(1);
  FileServerOptions nothingKept = keptAtOnce();
  nothingKept.inMemory.totalBytes = 0;
  const Case cases[] = {
      {"a range", keptAtOnce(), "range.txt", {{"Range", "bytes=0-4"}}, 206},
      {"a condition met", keptAtOnce(), "range.txt", {{"If-Modified-Since", kLastModified}}, 304},
      {"a condition not met",
       keptAtOnce(),
       "range.txt",
       {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       412},
      {"a file too large", keptAtOnce(), "large.txt", {}, 200},
      {"a file just written", justWritten, "range.txt", {}, 200},
      {"no room at all", nothingKept, "range.txt", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handler h = FileServer(kPrefix, root_.string(), c.options);
    // The first round could do no more than fill the memory; the second and third would show an
    // answer coming from it.
    for (int i = 0; i < 3; ++i) {
      Request r;
      r.method = "GET";
      r.path = kPrefix + c.rest;
      for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
      ResponseRecorder w;
      h(w, r);
      EXPECT_EQ(w.code, c.status);
      EXPECT_EQ(w.prepared, 0);
    }
  }
  const Handler h = FileServer(kPrefix, root_.string(), keptAtOnce());
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.method = "GET";
    r.path = std::string(kPrefix) + "app.css";
    ResponseRecorder w;
    // An answer made ready carries the type chosen by the server. app.css would otherwise be kept
    // and served from memory, so the type set by the caller is the only reason for the disk here.
    w.Header().Set("Content-Type", "text/x-mine");
    h(w, r);
    EXPECT_EQ(w.prepared, 0);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/x-mine");
    EXPECT_EQ(w.body, "body{color:red}");
  }
}

// Times on files come from a coarse clock: an edit in place that keeps the size and puts the
// time back can leave every time as it was when it follows the read closely. A file is kept only
// once it has been left alone for the settle time, so any later edit shows.
TEST_F(FileServerTest, AnEditInPlaceAfterTheFileSettledIsSeen) {
  FileServerOptions options;
  // Long enough to be a real wait and short enough to keep the test quick.
  options.inMemory.settle = std::chrono::milliseconds(50);
  const Handler h = FileServer(kPrefix, root_.string(), options);
  writeFile(root_ / "edit.txt", "version one");
  auto ask = [&] {
    Request r;
    r.method = "GET";
    r.path = std::string(kPrefix) + "edit.txt";
    ResponseRecorder w;
    h(w, r);
    return w;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Asks until an answer comes from memory, which marks the moment the file counts as settled.
  // Polling avoids guessing that moment with a fixed sleep, and the ten-second limit turns a file
  // that is never kept into a failure instead of a hang.
  while (ask().prepared == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never kept";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // Opening for both reading and writing does not empty the file, so it is changed in place.
    // "version " is eight characters long; writing at offset 8 turns "one" into "two" and leaves
    // the size at 11. The block closes the stream before the time is put back.
    std::fstream f(root_ / "edit.txt", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f << "two";
  }
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, (root_ / "edit.txt").c_str(), times, 0);
  EXPECT_EQ(ask().body, "version two");
}

TEST(ParseRange, SuffixAndClamping) {
  using internal::ByteRange;
  // For ten bytes, "-50" asks for more than there is and becomes the whole, start 0 and length 10;
  // "0-0" is one byte and "8-" the last two. The parser returns overlapping ranges as they were
  // asked, in order, and does not merge them.
  auto r = internal::ParseRange("bytes=-50, 0-0, 8-", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ByteRange>{{0, 10}, {0, 1}, {8, 2}}));
  // No header is a success with no ranges, which a caller can tell from a failure.
  auto none = internal::ParseRange("", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Twenty digits do not fit a signed 64-bit number, whose largest value has 19. Such an end is
  // refused, while one that is merely past the file, like 5-100 of 20 bytes, is cut to its end.
  auto overflow = internal::ParseRange("bytes=0-99999999999999999999", 10);
  EXPECT_FALSE(overflow);
}

}  // namespace
}  // namespace http
