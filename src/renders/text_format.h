// text_format: numbers as a French reader writes them, for the pages.
//   SizeText(1536)        "1,5 Ko" (binary units: o, Ko, Mo, Go, To; one decimal above bytes)
//   PercentText(0.4567)   "46 %"   (a fraction of 1, rounded, with the French space)
#pragma once

#include <cstdint>
#include <string>

namespace renders {

std::string SizeText(std::int64_t bytes);
std::string PercentText(double fraction);

}  // namespace renders
