#include "renders/compiled.h"

#include <cstddef>
#include <utility>

#include "renders/render_internal.h"

namespace renders::internal {

struct Compiled::Step {
  enum class Kind { Text, Value, RawValue, Section, Inverted };
  Kind kind = Kind::Text;
  // Text: the text as written; its first line feed ("\n", "\r\n" or a lone "\r", as the engine
  // reads them) at breakAt (npos when it has none), and its last line starting at lastLineAt.
  std::string text;
  std::size_t breakAt = std::string::npos;
  std::size_t breakLength = 0;
  std::size_t lastLineAt = 0;
  // Values and sections: the key as written, and split at its dots when it has any.
  std::string key;
  std::vector<std::string> path;
  std::vector<Step> children;  // sections: what they enclose
};

namespace {

using Step = Compiled::Step;

// "a.b" -> {"a", "b"}; split as the engine splits a dotted key (no piece after a final dot).
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = key.find('.', from);
    if (dot == std::string::npos) break;
    pieces.push_back(key.substr(from, dot - from));
    from = dot + 1;
  }
  if (from < key.size()) pieces.push_back(key.substr(from));
  return pieces;
}

Step textStep(std::string_view text) {
  Step step;
  step.text = std::string(text);
  const std::size_t first = text.find_first_of("\r\n");
  if (first == std::string_view::npos) return step;
  step.breakAt = first;
  step.breakLength = text.compare(first, 2, "\r\n") == 0 ? 2 : 1;
  step.lastLineAt = text.find_last_of("\r\n") + 1;
  return step;
}

Step keyStep(Step::Kind kind, const std::string& key) {
  Step step;
  step.kind = kind;
  step.key = key;
  if (key != "." && key.find('.') != std::string::npos) step.path = splitKey(key);
  return step;
}

void appendEscaped(std::string& out, const std::string& value) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string_view entity;
    switch (value[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      default:
        continue;
    }
    out.append(value, copied, i - copied);
    out.append(entity);
    copied = i + 1;
  }
  out.append(value, copied);
}

bool isLambda(const Data& value) { return value.is_lambda() || value.is_lambda2(); }

// One render: the output, where its current line began, whether a section tag was rendered on
// that line, and the data the keys are looked up in (innermost last).
class Run {
 public:
  Run(const Data& data, const Data* beneath, std::string& out) : out_(out), lineStart_(out.size()) {
    if (beneath != nullptr) stack_.push_back(beneath);
    stack_.push_back(&data);
  }

  bool Steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (!one(step)) return false;
    }
    return true;
  }
  void Finish() { endLine({}); }

 private:
  bool one(const Step& step) {
    if (step.kind == Step::Kind::Text) {
      text(step);
      return true;
    }
    const Data* value = lookup(step);
    switch (step.kind) {
      case Step::Kind::Value:
      case Step::Kind::RawValue:
        if (value == nullptr) return true;
        if (isLambda(*value)) return false;
        if (!value->is_string()) return true;
        if (step.kind == Step::Kind::Value) {
          appendEscaped(out_, value->string_value());
        } else {
          out_.append(value->string_value());
        }
        return true;
      case Step::Kind::Section:
        if (value == nullptr) return true;
        if (isLambda(*value)) return false;
        if (value->is_false() || value->is_empty_list()) return true;
        return section(step, value);
      case Step::Kind::Inverted:
        if (value != nullptr && !value->is_false() && !value->is_empty_list()) return true;
        return section(step, value);
      case Step::Kind::Text:
        break;
    }
    return true;
  }

  // As the engine looks a key up: "." is the innermost value; otherwise the innermost map that
  // has the key (for a dotted key, the whole path) gives it.
  const Data* lookup(const Step& step) const {
    if (step.key == ".") return stack_.back();
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (step.path.empty()) {
        if (const Data* value = (*it)->get(step.key)) return value;
        continue;
      }
      const Data* value = *it;
      for (const std::string& piece : step.path) {
        value = value->get(piece);
        if (value == nullptr) break;
      }
      if (value != nullptr) return value;
    }
    return nullptr;
  }

  // The engine marks the line at the start and the end of each pass over a section's content.
  bool section(const Step& step, const Data* value) {
    if (value != nullptr && value->is_non_empty_list()) {
      for (const Data& item : value->list_value()) {
        if (!pass(step, &item)) return false;
      }
      return true;
    }
    return pass(step, value);
  }
  bool pass(const Step& step, const Data* value) {
    sectionTag_ = true;
    if (value != nullptr) stack_.push_back(value);
    const bool done = Steps(step.children);
    if (value != nullptr) stack_.pop_back();
    sectionTag_ = true;
    return done;
  }

  void text(const Step& step) {
    if (step.breakAt == std::string::npos) {
      out_.append(step.text);
      return;
    }
    out_.append(step.text, 0, step.breakAt);
    endLine(std::string_view(step.text).substr(step.breakAt, step.breakLength));
    // The lines after the first line feed hold no tag, so none of them is dropped.
    out_.append(step.text, step.breakAt + step.breakLength);
    lineStart_ = out_.size() - (step.text.size() - step.lastLineAt);
  }

  // Ends the current line with `lineFeed` (none at the end of the page). A line on which a
  // section tag was rendered and that holds only blanks goes, with its line feed.
  void endLine(std::string_view lineFeed) {
    if (sectionTag_ && out_.find_first_not_of(" \t", lineStart_) == std::string::npos) {
      out_.resize(lineStart_);
    } else {
      out_.append(lineFeed);
    }
    lineStart_ = out_.size();
    sectionTag_ = false;
  }

  std::string& out_;
  std::size_t lineStart_;
  bool sectionTag_ = false;
  std::vector<const Data*> stack_;
};

}  // namespace

Compiled::Compiled() = default;
Compiled::~Compiled() = default;

std::unique_ptr<const Compiled> Compiled::Compile(std::string_view text) {
  auto tags = ScanTags("", text);
  if (!tags) return nullptr;
  std::unique_ptr<Compiled> page(new Compiled());
  std::vector<std::vector<Step>*> open{&page->steps_};  // the sections open, innermost last
  std::size_t copied = 0;
  for (const Tag& tag : *tags) {
    if (tag.start > copied)
      open.back()->push_back(textStep(text.substr(copied, tag.start - copied)));
    copied = tag.end;
    switch (tag.kind) {
      case '!':
        break;
      case '#':
      case '^':
        open.back()->push_back(
            keyStep(tag.kind == '#' ? Step::Kind::Section : Step::Kind::Inverted, tag.name));
        // Safe to keep: the enclosing list grows again only once this section is closed.
        open.push_back(&open.back()->back().children);
        break;
      case '/':
        if (open.size() == 1) return nullptr;
        open.pop_back();
        break;
      case '{':
      case '&':
        open.back()->push_back(keyStep(Step::Kind::RawValue, tag.name));
        break;
      case 0:
        open.back()->push_back(keyStep(Step::Kind::Value, tag.name));
        break;
      default:  // partials, set-delimiter tags and anything else: the engine's
        return nullptr;
    }
  }
  if (open.size() != 1) return nullptr;
  if (copied < text.size()) page->steps_.push_back(textStep(text.substr(copied)));
  return page;
}

bool Compiled::Execute(const Data& data, std::string& out, const Data* beneath) const {
  Run run(data, beneath, out);
  if (!run.Steps(steps_)) return false;
  run.Finish();
  return true;
}

}  // namespace renders::internal
