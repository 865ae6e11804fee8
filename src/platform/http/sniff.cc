// Content sniffing after the WHATWG MIME Sniffing Standard (the rules for a resource with no
// declared type): HTML tags, XML, PDF, PostScript, byte order marks, images, audio and video,
// fonts and archives, then text/plain or application/octet-stream by the binary bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace http {
namespace {

// Classifies a resource from its leading bytes by trying signatures in a fixed order and returning
// the first match. The public entry point cuts the input to kSniffLen bytes and passes it to
// sniff, which tests HTML and XML on a view with leading whitespace removed, and magic numbers on
// the untrimmed bytes. The table helpers return an empty view for no match, which sends control to
// the next step. The binary-byte scan comes last, because many signatures themselves contain bytes
// it would call binary.
constexpr std::size_t kSniffLen = 512;

bool isWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// "<TAG" followed by a space or ">", case-insensitive, after leading whitespace.
bool matchesHTML(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read after the loop, so a tag cut off right at the end of the
  // data does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper, so 'a' (0x61) becomes 'A' (0x41). It is done
    // only where the tag has a letter, so '<', '!' and digits must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  // The terminator keeps short tags from matching longer words: "<B" accepts "<b>" but not
  // "<base>".
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// The mask is applied to the data alone, so a pattern byte must be 0 wherever its mask byte is 0,
// or the entry could never match. The mask must be at least as long as the pattern, since it is
// indexed without a check.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
    if (masked != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

// Reads the leading box: a big-endian size, "ftyp", then four-byte brands. With size bytes 00 00
// 00 18 the box is 24 bytes long, and the brands at offsets 8, 16 and 20 are compared.
bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The whole box must be in the data, which keeps the substr calls in the loop within bounds. As
  // sniff sees at most kSniffLen bytes, a larger box is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    // Three bytes are compared, so "mp41" and "mp42" both match.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 through. Empty data is not binary.
bool looksBinary(std::string_view data) {
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Pattern and mask run in parallel: 0xFF compares a byte, 0x00 ignores it.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Letters must be upper case here, because matchesHTML folds the data and not the tag.
constexpr std::array kHTMLTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// Signatures tried in order after HTML and XML (which skip leading whitespace).
constexpr std::array kMaskedEarly = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

// The sv suffix keeps embedded NULs. Without it "\x00\x00\x01\x00" would become an empty prefix,
// which firstExact matches against any data.
constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM", "image/bmp"},
    Exact{"GIF87a", "image/gif"},
    Exact{"GIF89a", "image/gif"},
};

constexpr std::array kMaskedMedia = {
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
};

constexpr std::array kImages2 = {
    Exact{"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    Exact{"\xFF\xD8\xFF", "image/jpeg"},
};

// Some literals are split because a hex escape takes in every hex digit that follows: "\x00AIFF"
// would read the 'A' as part of the escape. The zero mask bytes skip offsets 4 to 7, so the RIFF
// entries are told apart by the tag at offset 8.
constexpr std::array kAudioVideo = {
    Masked{".snd", "\xFF\xFF\xFF\xFF", "audio/basic"},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Masked{"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "WAVE"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr std::array kLate = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO", "font/otf"},
    Exact{"ttcf", "font/collection"},
    Exact{"wOFF", "font/woff"},
    Exact{"wOF2", "font/woff2"},
    Exact{"\x1F\x8B\x08", "application/x-gzip"},
    Exact{"PK\x03\x04", "application/zip"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

template <class Table>
std::string_view firstExact(std::string_view data, const Table& table) {
  for (const auto& sig : table) {
    // substr shortens to what is there, so data shorter than the prefix compares unequal instead
    // of reading past the end.
    if (data.substr(0, sig.prefix.size()) == sig.prefix) return sig.type;
  }
  return {};
}

template <class Table>
std::string_view firstMasked(std::string_view data, const Table& table) {
  for (const auto& sig : table) {
    if (matchesMasked(data, sig.pattern, sig.mask)) return sig.type;
  }
  return {};
}

bool matchesEOT(std::string_view data) {
  // 34 bytes of anything, then "LP".
  return data.size() >= 36 && data.substr(34, 2) == "LP";
}

// The returned view points at a string literal, not into data, so it stays valid after the input
// is gone.
std::string_view sniff(std::string_view data) {
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  // When the input is empty or all whitespace this is an empty view, which falls through to
  // text/plain.
  const std::string_view trimmed = data.substr(firstNonWS);
  for (const auto tag : kHTMLTags) {
    if (matchesHTML(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // From here on signatures must start at byte 0: a space before "%PDF-" prevents the match, while
  // one before "<?xml" does not.
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 11) == "%!PS-Adobe-") return "application/postscript";
  std::string_view t;
  // Byte order marks have to be tested before looksBinary, since ASCII text in UTF-16 has a zero
  // in every other byte.
  if (!(t = firstMasked(data, kMaskedEarly)).empty()) return t;
  if (!(t = firstExact(data, kImages)).empty()) return t;
  if (!(t = firstMasked(data, kMaskedMedia)).empty()) return t;
  if (!(t = firstExact(data, kImages2)).empty()) return t;
  if (!(t = firstMasked(data, kAudioVideo)).empty()) return t;
  if (matchesMP4(data)) return "video/mp4";
  if (data.substr(0, 4) == "\x1A\x45\xDF\xA3") return "video/webm";
  if (matchesEOT(data)) return "application/vnd.ms-fontobject";
  if (!(t = firstExact(data, kLate)).empty()) return t;
  if (!looksBinary(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::string SniffContentType(std::string_view firstBytes) {
  // substr accepts input shorter than the limit, including empty input.
  return std::string(sniff(firstBytes.substr(0, kSniffLen)));
}

}  // namespace http
