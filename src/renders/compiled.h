// compiled: a parsed page as a tree of steps that write straight into one output string.
// The engine (kainjow) splits a text at every blank and line feed, hands each line to an output
// callback and builds a new string for every escaped value; a page of ours costs it thousands
// of small appends and allocations per render. A compiled page renders the same bytes in a
// handful of appends per line: its texts stay whole, keys are split once, and the engine's rule
// for lines (a line that held a rendered section tag and nothing but blanks is dropped, line
// feed and all) is applied to the output in place.
// What it leaves to the engine: texts with set-delimiter or partial tags are not compiled, and
// a render stops (Execute gives false) on a lambda in the data. The caller then renders with the
// engine, which gives its own output or error for them.
// Compile only texts the engine has parsed without an error: the two read tags alike, but only
// the engine reports mistakes.
// Threads: a compiled page never changes, so any number of threads may execute one at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "renders/render.h"

namespace renders::internal {

class Compiled {
 public:
  // The compiled form of `text`, or nullptr when the engine must render it.
  static std::unique_ptr<const Compiled> Compile(std::string_view text);

  // Appends the page rendered over `data` to `out`; false (with `out` in any state) when the
  // data holds something only the engine renders. Keys missing from `data` are looked up in
  // `beneath` when there is one.
  bool Execute(const Data& data, std::string& out, const Data* beneath = nullptr) const;

  struct Step;  // one text, value or section of the page

  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled();

 private:
  Compiled();
  std::vector<Step> steps_;
};

}  // namespace renders::internal
