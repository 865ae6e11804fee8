// RequestReader: Beast's HTTP/1 parser under our own storage. Header fields go straight into
// the Request (no per-field size cap beyond the head limit) and the body into its string:
// reserved (and charged to the budget) once when a vouched body declares its length, otherwise
// grown by doubling as the bytes arrive, up to the declared length or the limit.
#include "platform/http/request_reader.h"

#include <algorithm>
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

// The first buffer of a body charged as it arrives; it doubles from there.
constexpr std::size_t kFirstBodyRoom = 4096;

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the head's first line is a well-formed request line ("method SP target SP
// HTTP/d.d"), whatever its version says: then a refused version is the only fault.
bool wellFormedRequestLine(std::string_view head) {
  const std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2 || !IsToken(line.substr(0, sp1))) return false;
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty()) return false;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view v = line.substr(sp2 + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' &&
         isDigit(v[7]);
}

// The answer to a parse error, `unparsed` being the input the parser refused; 0 when the input
// simply ended. A request line that is sound but for a version other than 1.0 and 1.1
// ("HTTP/1.2", "HTTP/2.0") gets 505: the parser stops on the version only once the whole head
// is in, so the line is checked only then, never on the path of a good request.
int statusForParseError(const error_code& ec, std::string_view unparsed) {
  if (ec == bh::error::bad_version && wellFormedRequestLine(unparsed)) return 505;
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
  int hostFields = 0;
  bool sawExpect = false;
  bool expectsContinue = false;
  std::size_t bodyBytes = 0;
  // The most the body's buffer takes, set when its head is admitted: the declared length, or
  // the request's body limit.
  std::size_t bodyRoom = 0;
  BodyBudget::Charge charge;  // what the body's buffer holds of the budget
  bool overBudget = false;    // the body stopped because the budget had no room for it

  // Makes the body's buffer (and its charge) hold `size` bytes, doubling within its room; false
  // when the budget has no room. The buffer is reserved only once charged, so what the body
  // holds never passes its charge.
  bool roomFor(std::size_t size) {
    if (size <= charge.Bytes()) return true;
    const std::size_t doubled = std::min(std::max(2 * charge.Bytes(), kFirstBodyRoom), bodyRoom);
    if (!charge.GrowTo(std::max(size, doubled))) return false;
    // reserve() may round a growth up to twice the old room, past the charge (a declared length
    // is no power of two); a fresh string takes what it is asked for.
    std::string grown;
    grown.reserve(charge.Bytes());
    grown.append(req.body);
    req.body.swap(grown);
    return true;
  }

 private:
  void on_request_impl(bh::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int v, error_code&) override {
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
      ++hostFields;
    } else if (f == bh::field::expect) {
      sawExpect = true;
      expectsContinue = ascii::EqualFold(TrimOWS(std::string_view(value)), "100-continue");
    }
    req.headers.Add(std::string_view(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (!roomFor(req.body.size() + body.size())) {
      overBudget = true;
      ec = bh::error::body_limit;
      return 0;
    }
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

RequestReader::RequestReader(ReaderLimits limits, AddressKey client)
    : limits_(std::move(limits)), client_(client) {}
RequestReader::~RequestReader() = default;

void RequestReader::Append(std::string_view bytes) {
  if (failed_ || inputOverBudget_) return;
  if (!roomForInput(in_.size() + bytes.size())) {
    inputOverBudget_ = true;  // the next step fails
    return;
  }
  in_.append(bytes);
}

// The received bytes wait in in_ until they parse (a whole head, at most the head limit): past
// the uncharged part its buffer is charged to the budget too, grown by doubling.
bool RequestReader::roomForInput(std::size_t size) {
  const std::size_t free = limits_.unchargedInput;
  if (size <= in_.capacity() || size <= free) return true;
  const std::size_t grown = std::max(size, 2 * in_.capacity());
  if (!inputCharge_.GrowTo(grown - free)) return false;
  in_.reserve(grown);
  return true;
}

void RequestReader::dropInput() {
  in_.clear();
  in_.shrink_to_fit();
  inputCharge_.Release();
}

RequestReader::Step RequestReader::fail(int status) {
  failed_ = true;
  failStatus_ = status;
  dropInput();
  parser_.reset();
  return Step::kFailed;
}

int RequestReader::admit() {
  Parser& p = *parser_;
  // RFC 9112: an HTTP/1.1 request has exactly one Host field; any request has at most one.
  if ((p.version == 11 && p.hostFields == 0) || p.hostFields > 1) return 400;
  if (p.otherCoding) return 501;
  if (p.sawExpect && p.version == 11 && !p.expectsContinue) return 417;
  if (!parseTarget(p.req.target, p.req)) return 400;
  return p.is_done() ? 0 : admitBody();
}

// A vouched body's declared length is charged whole before any of it is read: a body that
// cannot be held is refused before the client sends it. An anonymous body sets nothing aside (a
// crowd declaring bodies it never sends holds nothing), but one that could not fit now is
// refused from its head the same way. A body over the most its charge could ever hold is too
// large, not a matter of waiting.
int RequestReader::admitBody() {
  Parser& p = *parser_;
  const BodyAllowance allowed =
      limits_.bodyLimitFor ? limits_.bodyLimitFor(p.req) : BodyAllowance{};
  p.charge = allowed.anonymous ? BodyBudget::Charge(limits_.budget, client_)
                               : BodyBudget::Charge(limits_.budget);
  const std::size_t limit = std::min({limits_.bodyBytes, allowed.bytes, p.charge.Most()});
  p.bodyRoom = limit;
  const auto length = p.content_length();
  if (!length) {
    p.body_limit(limit);  // a chunked body is held to it as its chunks come
    return 0;
  }
  if (*length > limit) return 413;
  p.bodyRoom = static_cast<std::size_t>(*length);
  if (p.charge.Anonymous()) return p.charge.RoomFor(p.bodyRoom) ? 0 : 503;
  if (!p.charge.GrowTo(p.bodyRoom)) return 503;
  p.req.body.reserve(p.charge.Bytes());
  return 0;
}

RequestReader::Step RequestReader::Next() {
  if (failed_) return Step::kFailed;
  if (inputOverBudget_) return fail(503);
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
    if (ec && ec != bh::error::need_more) {
      return fail(parser_->overBudget ? 503 : statusForParseError(ec, in_));
    }
    // Body bytes move on into the body's own (charged) buffer. The input's room is not charged
    // up to its first 64 KB, so a connection waiting for more of a body keeps none, as an idle
    // one keeps none: thousands of bodies under way would otherwise hold 64 KB each beside
    // their charge.
    if (in_.empty() && parser_->is_header_done()) dropInput();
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
  return InBody() && parser_->version == 11 && parser_->expectsContinue && parser_->bodyBytes == 0;
}

ReadRequest RequestReader::Take() {
  ReadRequest out;
  out.http10 = parser_->version == 10;
  out.keepAlive = parser_->keep_alive();
  out.request = std::move(parser_->req);
  out.bodyCharge = std::move(parser_->charge);
  parser_.reset();
  if (in_.empty()) dropInput();  // an idle connection keeps no buffer
  return out;
}

}  // namespace http::internal
