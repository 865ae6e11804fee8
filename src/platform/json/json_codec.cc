#include "platform/json/json_codec.h"

#include <charconv>
#include <sstream>

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t i, unsigned& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned b0 = byte(i);
  std::size_t n = 0;
  unsigned min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, code = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, code = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

void appendASCII(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '<':
    case '>':
    case '&':
      appendEscape(out, static_cast<unsigned char>(c));
      return;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        appendEscape(out, static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

// Removes nlohmann's "[json.exception.parse_error.101] " prefix from a message.
std::string cleanMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendASCII(out, text[i]);
      ++i;
      continue;
    }
    unsigned code = 0;
    const std::size_t n = utf8Length(text, i, code);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      appendEscape(out, code);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const double abs = std::fabs(value);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7": a single-digit exponent keeps no leading zero.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

void AppendNode(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {  // std::map: keys in order
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendNode(out, member);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        AppendNode(out, value[i]);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendDouble(out, value.get<double>());
      return;
    default:
      out += "null";  // null, discarded, binary
  }
}

std::string Encode(const nlohmann::json& value) {
  std::string out;
  AppendNode(out, value);
  out += '\n';
  return out;
}

namespace {

// Builds the parsed value from the parser's events, as nlohmann's own DOM builder does, with
// two differences: nesting deeper than kMaxDepth stops the parse, and members of the top-level
// object that the filter does not keep are never stored (those kept by kind only are stored
// as empty containers), so what a request holds in memory follows what its reader needs.
class Builder {
 public:
  using number_integer_t = Node::number_integer_t;
  using number_unsigned_t = Node::number_unsigned_t;
  using number_float_t = Node::number_float_t;
  using string_t = Node::string_t;
  using binary_t = Node::binary_t;

  explicit Builder(const MemberFilter& keep) : keep_(keep) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return scalar(v); }
  bool string(string_t& v) { return scalar(std::move(v)); }
  bool binary(binary_t& v) { return scalar(Node::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Node::object()); }
  bool start_array(std::size_t) { return open(Node::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (skipping_ > 0) return true;
    if (keep_ && stack_.size() == 1) {
      next_ = keep_(k);
      if (next_ == Keep::kNone) return true;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = cleanMessage(e.what());
    return false;
  }

  Node& Root() { return root_; }
  const std::string& ErrorText() const { return error_; }

 private:
  // Where the next value goes; nullptr when it is not kept.
  Node* place(Node&& v) {
    const Keep keep = std::exchange(next_, Keep::kAll);
    if (keep == Keep::kNone) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Node& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  template <class V>
  bool scalar(V&& v) {
    if (skipping_ == 0) place(Node(std::forward<V>(v)));
    return true;
  }
  bool open(Node&& empty) {
    if (++depth_ > kMaxDepth) {
      error_ = "json: nesting too deep";
      return false;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const Keep keep = next_;
    Node* at = place(std::move(empty));
    if (keep == Keep::kAll) {
      stack_.push_back(at);
    } else {
      skipping_ = 1;  // its contents are not kept
    }
    return true;
  }
  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  const MemberFilter& keep_;
  Node root_;
  std::vector<Node*> stack_;  // the containers being filled, outermost first
  std::string key_;
  Keep next_ = Keep::kAll;  // what to keep of the next value
  int depth_ = 0;
  int skipping_ = 0;  // levels of a container whose contents are dropped
  std::string error_;
};

}  // namespace

Result<Node> Parse(std::string_view text, const MemberFilter& keep) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(ErrorCode::Invalid, "EOF");
  }
  Builder builder(keep);
  // Not strict: the first value counts and whatever follows it is left, as a stream decoder
  // does. Read in place: the text is never copied.
  const bool ok = Node::sax_parse(text.begin(), text.end(), &builder, Node::input_format_t::json,
                                  /*strict=*/false);
  if (!ok) return Fail(ErrorCode::Invalid, builder.ErrorText());
  return std::move(builder.Root());
}

namespace detail {

Error TypeError(std::string_view kind, std::string_view where, std::string_view type) {
  std::string msg = "json: cannot unmarshal " + std::string(kind);
  msg += where.empty() ? " into value" : " into field " + std::string(where);
  msg += " of type " + std::string(type);
  return Fail(ErrorCode::Invalid, std::move(msg));
}

std::string KindOf(const Node& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number " + v.dump();
  return "null";
}

}  // namespace detail
}  // namespace json
