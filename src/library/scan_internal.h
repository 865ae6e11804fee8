// scan_internal: the pieces of the folder scan that tests reach directly. Private to the
// library unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace library {

// What one scan did, answered as JSON. Fields in alphabetical order, so that the encoding
// lists its keys as a map's would be.
struct ScanSummary {
  std::string Error;          // why the walk ended early; left out when it did not
  std::int64_t Failed = 0;    // files whose lookup or rows failed
  std::int64_t Imported = 0;  // files that got their rows
  std::int64_t Scanned = 0;   // files met by the walk (directories excluded)
  std::int64_t Skipped = 0;   // files imported by an earlier scan
};

// What the scan keeps from the first search result; empty/zero for what the result lacks.
struct MovieInfo {
  std::string title;
  std::string originalTitle;
  std::string overview;
  double voteAverage = 0;
  std::string releaseDate;  // "YYYY-MM-DD" as the service writes it
  std::string guid;         // "tmdb://<id>"
  std::string posterPath;
  std::string printed;  // the result as one JSON line, "" when there was none
};

// The search address for a title: base + "/3/search/movie?query=" + the form-encoded title +
// "&language=fr".
std::string lookupURL(std::string_view baseURL, std::string_view title);

// Reads a search answer: a JSON object (only its first value is read) whose "results" array
// gives the first object element as the result. An answer that is not a JSON object fails
// with the decoder's message.
Result<MovieInfo> readAnswer(std::string_view body);

// "MKV" for "a.mkv"; "" when the name has no extension.
std::string containerOf(std::string_view name);

}  // namespace library
