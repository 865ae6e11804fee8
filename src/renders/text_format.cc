/*
 * Turns a byte count and a fraction into short display text, scaling or clamping the number before
 * it is formatted.
 */
#include "renders/text_format.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace renders {

std::string SizeText(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"o", "Ko", "Mo", "Go", "To"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The second test keeps values past the last unit in "To"; 3145728 is divided twice and gives
  // "3,0 Mo".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  std::string out = text;
  for (char& c : out) {
    if (c == '.') c = ',';  // the French decimal comma
  }
  return out;
}

std::string PercentText(double fraction) {
  // NaN and infinities give 0, and 1.2 gives 100.
  const double clamped = std::isfinite(fraction) ? std::fmax(0.0, std::fmin(1.0, fraction)) : 0.0;
  return std::to_string(static_cast<int>(std::lround(clamped * 100))) + "\u00a0%";
}

}  // namespace renders
