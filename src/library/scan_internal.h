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

// "MKV" for "a.mkv"; "" when the name has no extension.
std::string containerOf(std::string_view name);

}  // namespace library
