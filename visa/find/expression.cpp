#include "visa/find/expression.h"

#include <cctype>
#include <limits>

#include "proto/ascii.h"

namespace visa::find {

namespace {

using Step = FindExpression::Step;
using Condition = FindExpression::Condition;

constexpr char kAttributesOpen = '{';
constexpr char kAttributesClose = '}';
// Longer expressions are refused rather than compiled: no resource name is
// longer than VI_FIND_BUFLEN, so nothing longer is useful.
constexpr size_t kMaxExpressionLength = 4096;
// Nesting of parentheses, in names and in attribute expressions: a bound on
// the parser's recursion.
constexpr int kMaxNesting = 64;

struct KnownAttribute {
  const char* name;
  ViAttr id;
  bool is_text;
};

const KnownAttribute kKnownAttributes[] = {
    {"VI_ATTR_RSRC_CLASS", kAttrResourceClass, true},
    {"VI_ATTR_RSRC_NAME", kAttrResourceName, true},
    {"VI_ATTR_MANF_NAME", kAttrManufacturerName, true},
    {"VI_ATTR_MODEL_NAME", kAttrModelName, true},
    {"VI_ATTR_MANF_ID", kAttrManufacturerId, false},
    {"VI_ATTR_MODEL_CODE", kAttrModelCode, false},
    {"VI_ATTR_INTF_TYPE", kAttrInterfaceType, false},
    {"VI_ATTR_INTF_NUM", kAttrInterfaceNumber, false},
    {"VI_ATTR_TCPIP_ADDR", kAttrTcpipAddress, true},
    {"VI_ATTR_TCPIP_HOSTNAME", kAttrTcpipHostname, true},
    {"VI_ATTR_TCPIP_PORT", kAttrTcpipPort, false},
    {"VI_ATTR_TCPIP_DEVICE_NAME", kAttrTcpipDeviceName, true},
    {"VI_ATTR_TCPIP_IS_HISLIP", kAttrTcpipIsHislip, false},
    {"VI_ATTR_USB_SERIAL_NUM", kAttrUsbSerialNumber, true},
    {"VI_ATTR_USB_INTFC_NUM", kAttrUsbInterfaceNumber, false},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void add_folded(std::bitset<256>& set, char c) {
  set.set(static_cast<unsigned char>(c));
  set.set(static_cast<unsigned char>(ascii::upper(c)));
  set.set(static_cast<unsigned char>(lower(c)));
}

// --- Names: recursive descent straight into automaton steps --------------

// A piece of automaton: where it starts, and the step fields still to be
// pointed at whatever follows it (step index, true for `other`).
struct Fragment {
  size_t start = 0;
  std::vector<std::pair<size_t, bool>> ends;
};

class PatternCompiler {
 public:
  PatternCompiler(std::string_view text, std::vector<Step>& steps) : text_(text), steps_(steps) {}

  bool compile() {
    Fragment whole;
    if (!alternation(whole, 0) || at_ != text_.size()) return false;
    const size_t match = add(Step::Kind::kMatch);
    connect(whole, match);
    start_ = whole.start;
    return true;
  }
  size_t start() const { return start_; }

 private:
  size_t add(Step::Kind kind) {
    Step step;
    step.kind = kind;
    steps_.push_back(step);
    return steps_.size() - 1;
  }
  void connect(const Fragment& fragment, size_t to) {
    for (const auto& end : fragment.ends) {
      (end.second ? steps_[end.first].other : steps_[end.first].next) = to;
    }
  }

  bool alternation(Fragment& out, int depth) {
    if (!sequence(out, depth)) return false;
    while (at_ < text_.size() && text_[at_] == '|') {
      ++at_;
      Fragment right;
      if (!sequence(right, depth)) return false;
      const size_t split = add(Step::Kind::kSplit);
      steps_[split].next = out.start;
      steps_[split].other = right.start;
      out.start = split;
      out.ends.insert(out.ends.end(), right.ends.begin(), right.ends.end());
    }
    return true;
  }

  // One or more atoms, each with its quantifiers; an empty branch is a
  // malformed expression.
  bool sequence(Fragment& out, int depth) {
    bool any = false;
    while (at_ < text_.size() && text_[at_] != '|' && text_[at_] != ')') {
      Fragment piece;
      if (!atom(piece, depth)) return false;
      while (at_ < text_.size() && (text_[at_] == '*' || text_[at_] == '+')) {
        const bool optional = text_[at_] == '*';
        ++at_;
        const size_t split = add(Step::Kind::kSplit);
        steps_[split].next = piece.start;
        connect(piece, split);
        if (optional) piece.start = split;
        piece.ends = {{split, true}};
      }
      if (any) {
        connect(out, piece.start);
        out.ends = std::move(piece.ends);
      } else {
        out = std::move(piece);
        any = true;
      }
    }
    return any;
  }

  bool atom(Fragment& out, int depth) {
    const char c = text_[at_++];
    if (c == '(') {
      if (depth >= kMaxNesting || !alternation(out, depth + 1)) return false;
      if (at_ >= text_.size() || text_[at_] != ')') return false;
      ++at_;
      return true;
    }
    std::bitset<256> characters;
    switch (c) {
      case '*':
      case '+':
      case ']':
        return false;  // nothing to repeat, or a list never opened
      case '?':
        characters.set();
        break;
      case '[':
        if (!character_list(characters)) return false;
        break;
      case '\\':
        if (at_ >= text_.size()) return false;
        add_folded(characters, text_[at_++]);
        break;
      default:
        add_folded(characters, c);
        break;
    }
    const size_t step = add(Step::Kind::kCharacters);
    steps_[step].characters = characters;
    out.start = step;
    out.ends = {{step, false}};
    return true;
  }

  // After '[': the list up to its ']', ranges with '-', '^' first negates.
  bool character_list(std::bitset<256>& out) {
    bool negated = false;
    if (at_ < text_.size() && text_[at_] == '^') {
      negated = true;
      ++at_;
    }
    bool any = false;
    for (;;) {
      if (at_ >= text_.size()) return false;
      char first = text_[at_++];
      if (first == ']') break;
      if (first == '\\') {
        if (at_ >= text_.size()) return false;
        first = text_[at_++];
      }
      char last = first;
      if (at_ + 1 < text_.size() && text_[at_] == '-' && text_[at_ + 1] != ']') {
        ++at_;
        last = text_[at_++];
        if (last == '\\') {
          if (at_ >= text_.size()) return false;
          last = text_[at_++];
        }
        if (static_cast<unsigned char>(last) < static_cast<unsigned char>(first)) return false;
      }
      for (unsigned value = static_cast<unsigned char>(first);
           value <= static_cast<unsigned char>(last); ++value) {
        add_folded(out, static_cast<char>(value));
      }
      any = true;
    }
    if (!any) return false;
    if (negated) out.flip();
    return true;
  }

  std::string_view text_;
  std::vector<Step>& steps_;
  size_t at_ = 0;
  size_t start_ = 0;
};

// --- Attribute expressions ------------------------------------------------

class ConditionParser {
 public:
  ConditionParser(std::string_view text, std::vector<Condition>& nodes)
      : text_(text), nodes_(nodes) {}

  bool parse() {
    size_t root = 0;
    if (!any_of(root, 0)) return false;
    skip_blanks();
    return at_ == text_.size();
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }
  bool take(std::string_view token) {
    skip_blanks();
    if (text_.substr(at_, token.size()) != token) return false;
    at_ += token.size();
    return true;
  }
  size_t add(Condition node) {
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
  }
  size_t join(Condition::Kind kind, size_t left, size_t right) {
    Condition node;
    node.kind = kind;
    node.left = left;
    node.right = right;
    return add(node);
  }

  bool any_of(size_t& out, int depth) {
    if (!all_of(out, depth)) return false;
    while (take("||")) {
      size_t right = 0;
      if (!all_of(right, depth)) return false;
      out = join(Condition::Kind::kOr, out, right);
    }
    return true;
  }
  bool all_of(size_t& out, int depth) {
    if (!factor(out, depth)) return false;
    while (take("&&")) {
      size_t right = 0;
      if (!factor(right, depth)) return false;
      out = join(Condition::Kind::kAnd, out, right);
    }
    return true;
  }
  bool factor(size_t& out, int depth) {
    if (depth >= kMaxNesting) return false;
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == '!' && text_.substr(at_, 2) != "!=") {
      ++at_;
      size_t inner = 0;
      if (!factor(inner, depth + 1)) return false;
      out = join(Condition::Kind::kNot, inner, inner);
      return true;
    }
    if (take("(")) return any_of(out, depth + 1) && take(")");
    return comparison(out);
  }

  bool comparison(size_t& out) {
    skip_blanks();
    const size_t name_start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 ||
                                  text_[at_] == '_')) {
      ++at_;
    }
    const std::string_view name = text_.substr(name_start, at_ - name_start);
    const KnownAttribute* known = nullptr;
    for (const KnownAttribute& candidate : kKnownAttributes) {
      if (name == candidate.name) known = &candidate;
    }
    if (known == nullptr) return false;
    Condition node;
    node.attribute = known->id;
    static const std::pair<const char*, Condition::Operator> kOperators[] = {
        {"==", Condition::Operator::kEqual},      {"!=", Condition::Operator::kNotEqual},
        {"<=", Condition::Operator::kLessEqual},  {">=", Condition::Operator::kGreaterEqual},
        {"<", Condition::Operator::kLess},        {">", Condition::Operator::kGreater}};
    bool found = false;
    for (const auto& candidate : kOperators) {
      if (take(candidate.first)) {
        node.op = candidate.second;
        found = true;
        break;
      }
    }
    if (!found) return false;
    const bool ordering = node.op != Condition::Operator::kEqual &&
                          node.op != Condition::Operator::kNotEqual;
    if (known->is_text) {
      if (ordering || !text_value(node.value)) return false;
    } else if (!number_value(node.value)) {
      return false;
    }
    out = add(std::move(node));
    return true;
  }

  bool text_value(AttributeValue& out) {
    if (!take("\"")) return false;
    std::string text;
    for (;;) {
      if (at_ >= text_.size()) return false;
      char c = text_[at_++];
      if (c == '"') break;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        c = text_[at_++];
      }
      text.push_back(c);
    }
    out = AttributeValue::Text(std::move(text));
    return true;
  }

  bool number_value(AttributeValue& out) {
    skip_blanks();
    bool negative = false;
    if (at_ < text_.size() && text_[at_] == '-') {
      negative = true;
      ++at_;
    }
    unsigned base = 10;
    if (text_.substr(at_, 2) == "0x" || text_.substr(at_, 2) == "0X") {
      base = 16;
      at_ += 2;
    }
    const size_t digits_start = at_;
    uint64_t value = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (at_ < text_.size()) {
      const char c = text_[at_];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (base == 16 && ascii::upper(c) >= 'A' && ascii::upper(c) <= 'F') {
        digit = static_cast<unsigned>(ascii::upper(c) - 'A' + 10);
      } else {
        break;
      }
      if (value > (kLimit - digit) / base) return false;
      value = value * base + digit;
      ++at_;
    }
    if (at_ == digits_start) return false;
    const int64_t number = static_cast<int64_t>(value);
    out = AttributeValue::Number(negative ? -number : number);
    return true;
  }

  std::string_view text_;
  std::vector<Condition>& nodes_;
  size_t at_ = 0;
};

bool compare(const Condition& condition, const AttributeValue& actual) {
  using Op = Condition::Operator;
  if (actual.is_text != condition.value.is_text) return false;
  if (actual.is_text) {
    const bool equal = ascii::equals_nocase(actual.text, condition.value.text);
    return condition.op == Op::kEqual ? equal : !equal;
  }
  const int64_t a = actual.number;
  const int64_t b = condition.value.number;
  switch (condition.op) {
    case Op::kEqual:
      return a == b;
    case Op::kNotEqual:
      return a != b;
    case Op::kLess:
      return a < b;
    case Op::kGreater:
      return a > b;
    case Op::kLessEqual:
      return a <= b;
    case Op::kGreaterEqual:
      return a >= b;
  }
  return false;
}

}  // namespace

bool FindExpression::parse(std::string_view text, FindExpression& out) {
  out = FindExpression();
  if (text.size() > kMaxExpressionLength) return false;
  std::string_view pattern = text;
  std::string_view attributes;
  const size_t open = text.find(kAttributesOpen);
  if (open != std::string_view::npos) {
    pattern = text.substr(0, open);
    const size_t close = text.rfind(kAttributesClose);
    if (close == std::string_view::npos || close < open) return false;
    for (char c : text.substr(close + 1)) {
      if (!is_blank(c)) return false;
    }
    attributes = text.substr(open + 1, close - open - 1);
  }
  // "GPIB?*INSTR {VI_ATTR_...}": the blanks before the brace are layout.
  while (!pattern.empty() && is_blank(pattern.back())) pattern.remove_suffix(1);

  PatternCompiler compiler(pattern, out.steps_);
  if (!compiler.compile()) return false;
  // The start step first, so matching always begins at 0.
  if (compiler.start() != 0) {
    Step jump;
    jump.kind = Step::Kind::kJump;
    jump.next = compiler.start() + 1;
    for (Step& step : out.steps_) {
      ++step.next;
      ++step.other;
    }
    out.steps_.insert(out.steps_.begin(), jump);
  }
  if (open != std::string_view::npos) {
    ConditionParser parser(attributes, out.conditions_);
    if (!parser.parse()) return false;
  }
  return true;
}

std::vector<size_t> FindExpression::run(std::string_view text) const {
  std::vector<size_t> current;
  if (steps_.empty()) return current;
  // The automaton's states as sets, one character at a time: time bounded
  // by the text's length times the number of steps, whatever the pattern.
  std::vector<size_t> next;
  std::vector<size_t> seen(steps_.size(), 0);
  size_t generation = 1;
  const auto add_state = [&](std::vector<size_t>& states, size_t first) {
    std::vector<size_t> pending = {first};
    while (!pending.empty()) {
      const size_t at = pending.back();
      pending.pop_back();
      if (seen[at] == generation) continue;
      seen[at] = generation;
      const Step& step = steps_[at];
      if (step.kind == Step::Kind::kJump) {
        pending.push_back(step.next);
      } else if (step.kind == Step::Kind::kSplit) {
        pending.push_back(step.other);
        pending.push_back(step.next);
      } else {
        states.push_back(at);
      }
    }
  };
  add_state(current, 0);
  for (char c : text) {
    ++generation;
    next.clear();
    for (size_t at : current) {
      const Step& step = steps_[at];
      if (step.kind == Step::Kind::kCharacters &&
          step.characters.test(static_cast<unsigned char>(c))) {
        add_state(next, step.next);
      }
    }
    current.swap(next);
    if (current.empty()) break;
  }
  return current;
}

bool FindExpression::matches_name(std::string_view name) const {
  for (size_t at : run(name)) {
    if (steps_[at].kind == Step::Kind::kMatch) return true;
  }
  return false;
}

bool FindExpression::may_match_prefix(std::string_view prefix) const {
  // Every state left reads a character or matches, so a name may still
  // come from it (a list that takes no character at all only makes the
  // answer true in vain).
  return !run(prefix).empty();
}

bool FindExpression::evaluate(size_t node, const FoundResource& resource) const {
  const Condition& condition = conditions_[node];
  switch (condition.kind) {
    case Condition::Kind::kCompare: {
      const AttributeValue* actual = resource.attribute(condition.attribute);
      return actual != nullptr && compare(condition, *actual);
    }
    case Condition::Kind::kNot:
      return !evaluate(condition.left, resource);
    case Condition::Kind::kAnd:
      return evaluate(condition.left, resource) && evaluate(condition.right, resource);
    case Condition::Kind::kOr:
      return evaluate(condition.left, resource) || evaluate(condition.right, resource);
  }
  return false;
}

bool FindExpression::matches(const FoundResource& resource) const {
  if (!matches_name(resource.name)) return false;
  return conditions_.empty() || evaluate(conditions_.size() - 1, resource);
}

}  // namespace visa::find
