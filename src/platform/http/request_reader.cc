// RequestReader: Beast's HTTP/1 parser under our own storage. Header fields go straight into
// the Request (no per-field size cap beyond the head limit) and the body into its string,
// reserved once when its length is declared.
#include "platform/http/request_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <utility>

#include "platform/ascii.h"
#include "platform/http/internal.h"

namespace http::internal {
namespace {

namespace bh = boost::beast::http;
using boost::beast::error_code;

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Fills path, rawPath and rawQuery from the target; false for a target the router cannot take:
// neither the origin form ("/p?q") nor the absolute form ("http://host/p?q").
bool parseTarget(std::string_view t, Request& req) {
  if (t.empty()) return false;
  if (t.front() != '/') {
    const std::size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || !validScheme(t.substr(0, scheme))) return false;
    t.remove_prefix(scheme + 3);
    const std::size_t start = t.find_first_of("/?");
    // "http://host" and "http://host?q" ask for the root.
    if (start == std::string_view::npos || t[start] == '?') {
      req.path = "/";
      if (start != std::string_view::npos) req.rawQuery = std::string(t.substr(start + 1));
      return true;
    }
    t = t.substr(start);
  }
  const std::size_t q = t.find('?');
  const std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  auto decoded = Unescape(rawPath, false);
  if (!decoded) return false;
  req.rawPath = RawPathFor(rawPath, *decoded);
  req.path = std::move(*decoded);
  return true;
}

// The answer to a parse error; 0 when the input simply ended.
int statusForParseError(const error_code& ec) {
  if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) return 431;
  if (ec == bh::error::body_limit) return 413;
  if (ec == bh::error::end_of_stream || ec == bh::error::partial_message) return 0;
  return 400;
}

}  // namespace

class RequestReader::Parser final : public bh::basic_parser<true> {
 public:
  Request req;
  int version = 0;
  bool otherCoding = false;  // a transfer coding other than chunked was named
  bool sawHost = false;
  bool sawExpect = false;
  bool expectsContinue = false;
  std::size_t bodyBytes = 0;

 private:
  void on_request_impl(bh::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v, error_code&) override {
    req.method = std::string(method);
    req.target = std::string(target);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bh::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body never join the head the handler sees.
    if (is_header_done()) return;
    if (f == bh::field::transfer_encoding) {
      for (const auto coding : bh::token_list{value}) {
        if (!ascii::EqualFold(std::string_view(coding.data(), coding.size()), "chunked"))
          otherCoding = true;
      }
    } else if (f == bh::field::host) {
      sawHost = true;
    } else if (f == bh::field::expect) {
      sawExpect = true;
      expectsContinue = ascii::EqualFold(TrimOWS(std::string_view(value)), "100-continue");
    }
    req.headers.Add(std::string_view(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) req.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    bodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};

RequestReader::RequestReader(ReaderLimits limits) : limits_(limits) {}
RequestReader::~RequestReader() = default;

void RequestReader::Append(std::string_view bytes) { in_.append(bytes); }

RequestReader::Step RequestReader::fail(int status) {
  failed_ = true;
  failStatus_ = status;
  in_.clear();
  in_.shrink_to_fit();
  parser_.reset();
  return Step::kFailed;
}

int RequestReader::admit() {
  const Parser& p = *parser_;
  if (p.version == 11 && !p.sawHost) return 400;
  if (p.otherCoding) return 501;
  if (p.sawExpect && p.version == 11 && !p.expectsContinue) return 417;
  if (!parseTarget(p.req.target, parser_->req)) return 400;
  return 0;
}

RequestReader::Step RequestReader::Next() {
  if (failed_) return Step::kFailed;
  for (;;) {
    if (!parser_) {
      if (in_.empty()) return Step::kNeedMore;
      parser_ = std::make_unique<Parser>();
      parser_->header_limit(static_cast<std::uint32_t>(limits_.headBytes));
      parser_->body_limit(limits_.bodyBytes);
      headReported_ = false;
    }
    if (parser_->is_done()) return Step::kRequest;
    if (in_.empty()) return Step::kNeedMore;
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(in_.data(), in_.size()), ec);
    in_.erase(0, used);
    if (ec && ec != bh::error::need_more) return fail(statusForParseError(ec));
    if (parser_->is_header_done() && !headReported_) {
      if (const int status = admit(); status != 0) return fail(status);
      headReported_ = true;
      parser_->eager(true);
      if (!parser_->is_done()) return Step::kHead;
    }
    if (parser_->is_done()) return Step::kRequest;
    if (ec == bh::error::need_more) return Step::kNeedMore;
  }
}

void RequestReader::EndOfInput() {
  if (!failed_) fail(0);
}

bool RequestReader::Started() const { return !failed_ && (parser_ || !in_.empty()); }

bool RequestReader::InBody() const { return parser_ && headReported_ && !parser_->is_done(); }

std::size_t RequestReader::BodyReceived() const { return parser_ ? parser_->bodyBytes : 0; }

bool RequestReader::ExpectsContinue() const {
  return InBody() && parser_->version == 11 && parser_->expectsContinue &&
         parser_->bodyBytes == 0;
}

ReadRequest RequestReader::Take() {
  ReadRequest out;
  out.http10 = parser_->version == 10;
  out.keepAlive = parser_->keep_alive();
  out.request = std::move(parser_->req);
  parser_.reset();
  if (in_.empty()) in_.shrink_to_fit();  // an idle connection keeps no buffer
  return out;
}

}  // namespace http::internal
