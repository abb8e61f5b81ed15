// The reader of a plugin's answer against a naive reading of its own: the
// body is cut into lines, each line trimmed and cut into tokens, the label
// set read as a list of tokens checked against the grammar afterwards, and
// numbers judged by moving the decimal point in a string of digits. A
// consumer count's label set (up to the line's last brace) is read both
// as tokens and as RabbitMQ 3.10's unescaped vhost="V",queue="N"; the
// answer's rabbitmq_version picks the reading, and without one, two
// readings that differ leave both queues unknown. A broken line fails the
// answer only in a used family, or when the answer names no node. The two
// must agree on success or the failing line, on every node, and on every
// queue and its count (repeats merged). The model assumes the short inputs a fuzzer makes: it
// takes an exponent beyond 100,000 as larger than any count of digits in
// the body.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "scrape/plugin/plugin_answer.hpp"

namespace {

using namespace tavrin;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "plugin answer reader disagrees with the model: %s\n", what);
  std::abort();
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool metricStart(char c) {
  return letter(c) || c == '_' || c == ':';
}
bool labelStart(char c) {
  return letter(c) || c == '_';
}

std::vector<std::string_view> splitOnBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t from = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool metricName(std::string_view s) {
  if (s.empty() || !metricStart(s[0])) return false;
  for (const char c : s)
    if (!metricStart(c) && !digit(c)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---------------------------------------------------------------------------
// Numbers

struct Number {
  bool valid = false;
  std::optional<std::int64_t> count;
};

Number number(std::string_view token) {
  Number n;
  bool negative = false;
  std::string_view body = token;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = lower(body);
  if (word == "inf" || word == "infinity" || (token == body && word == "nan")) {
    n.valid = true;
    return n;
  }
  // mantissa [e exponent]
  std::string_view mantissa = body;
  std::string_view exponentText;
  const std::size_t e = word.find('e');
  if (e != std::string::npos) {
    mantissa = body.substr(0, e);
    exponentText = body.substr(e + 1);
    if (exponentText.empty()) return n;
    if (exponentText[0] == '+' || exponentText[0] == '-') {
      if (exponentText.size() == 1) return n;
    }
  }
  // The mantissa: digits with at most one point, at least one digit.
  std::string digits;
  long long pointAt = -1;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.') {
      if (pointAt >= 0) return n;
      pointAt = static_cast<long long>(digits.size());
    } else if (digit(mantissa[i])) {
      digits += mantissa[i];
    } else {
      return n;
    }
  }
  if (digits.empty()) return n;
  if (pointAt < 0) pointAt = static_cast<long long>(digits.size());
  long long exponent = 0;
  bool hugeExponent = false;
  if (e != std::string::npos) {
    std::string_view d = exponentText;
    bool negativeExponent = false;
    if (d[0] == '+' || d[0] == '-') {
      negativeExponent = d[0] == '-';
      d.remove_prefix(1);
    }
    for (const char c : d) {
      if (!digit(c)) return n;
      if (!hugeExponent) exponent = exponent * 10 + (c - '0');
      if (exponent > 100000) hugeExponent = true;
    }
    if (negativeExponent) exponent = -exponent;
  }
  n.valid = true;

  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (zero) {
    n.count = 0;
    return n;
  }
  if (negative) return n;
  if (hugeExponent) return n;  // too large, or a fraction left
  // Move the point, padding with zeros on either side.
  long long point = pointAt + exponent;
  if (point < 0) {
    digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<long long>(digits.size()))
    digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
  const std::string whole = digits.substr(0, static_cast<std::size_t>(point));
  const std::string fraction = digits.substr(static_cast<std::size_t>(point));
  if (fraction.find_first_not_of('0') != std::string::npos) return n;
  std::string significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() > 19) return n;
  if (significant.size() == 19 && significant > "9223372036854775807") return n;
  n.count = std::stoll(significant);
  return n;
}

bool timestamp(std::string_view token) {
  if (!token.empty() && token[0] == '+') {
    token.remove_prefix(1);
    if (token.empty() || !digit(token[0])) return false;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size() && !token.empty();
}

// ---------------------------------------------------------------------------
// Lines

using Queue = std::pair<std::string, std::string>;

struct Sample {
  std::optional<Queue> format;
  std::optional<Queue> written;
  std::optional<std::int64_t> count;
};

struct Model {
  std::vector<std::string> nodes;
  std::vector<std::string> versions;  // each once
  std::vector<Sample> samples;
  std::map<std::pair<std::string, std::string>, std::optional<std::int64_t>> queues;
  std::size_t failedLine = 0;  // 0: none

  void add(std::string vhost, std::string queue, std::optional<std::int64_t> count) {
    const auto key = std::make_pair(std::move(vhost), std::move(queue));
    const auto at = queues.find(key);
    if (at == queues.end()) {
      queues.emplace(key, count);
    } else if (at->second != count) {
      at->second.reset();
    }
  }
};

// The label set's text between its braces, as tokens.
struct Token {
  enum Kind { Name, Equals, Comma, Text } kind;
  std::string text;
};

std::optional<std::vector<Token>> labelTokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (blank(c)) {
      ++i;
    } else if (c == '=') {
      out.push_back({Token::Equals, {}});
      ++i;
    } else if (c == ',') {
      out.push_back({Token::Comma, {}});
      ++i;
    } else if (labelStart(c)) {
      const std::size_t from = i;
      while (i < s.size() && (labelStart(s[i]) || digit(s[i]))) ++i;
      out.push_back({Token::Name, std::string(s.substr(from, i - from))});
    } else if (c == '"') {
      Token t{Token::Text, {}};
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && i + 1 < s.size() &&
            (s[i + 1] == '\\' || s[i + 1] == '"' || s[i + 1] == 'n')) {
          t.text += s[i + 1] == 'n' ? '\n' : s[i + 1];
          i += 2;
        } else {
          t.text += s[i];
          ++i;
        }
      }
      ++i;
      out.push_back(std::move(t));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Where the label set that opens at `open` closes: the first brace outside
// quotes.
std::optional<std::size_t> closingBrace(std::string_view line, std::size_t open) {
  bool quoted = false;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (quoted) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        quoted = false;
      }
    } else if (line[i] == '"') {
      quoted = true;
    } else if (line[i] == '}') {
      return i;
    }
  }
  return std::nullopt;
}

// How a line was read: whole, not of the format in a family the reader
// does not use (passed over), or not of the format in one it uses.
enum class Read { Whole, PassedOver, Failed };

bool used(std::string_view name) {
  return name == "rabbitmq_detailed_queue_consumers" || name == "rabbitmq_identity_info" ||
         name == "rabbitmq_build_info";
}

Read judged(bool whole, bool inUsedFamily) {
  if (whole) return Read::Whole;
  return inUsedFamily ? Read::Failed : Read::PassedOver;
}

Read comment(std::string_view line) {
  const std::string_view rest = line.substr(1);
  if (rest.empty() || !blank(rest[0])) return Read::Whole;
  const std::vector<std::string_view> tokens = splitOnBlanks(rest);
  if (tokens.empty() || (tokens[0] != "HELP" && tokens[0] != "TYPE")) return Read::Whole;
  if (tokens.size() < 2 || !metricName(tokens[1])) return Read::PassedOver;
  const bool inUsedFamily = used(tokens[1]);
  if (tokens[0] == "HELP") return Read::Whole;
  return judged(tokens.size() == 3 &&
                    (tokens[2] == "counter" || tokens[2] == "gauge" || tokens[2] == "histogram" ||
                     tokens[2] == "summary" || tokens[2] == "untyped"),
                inUsedFamily);
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// A label set's text between its braces, by the grammar
// NAME = TEXT (, NAME = TEXT)* [,].
std::optional<Labels> labelList(std::string_view text) {
  const auto tokens = labelTokens(text);
  if (!tokens) return std::nullopt;
  Labels labels;
  std::size_t i = 0;
  while (i < tokens->size()) {
    if (i + 2 >= tokens->size() || (*tokens)[i].kind != Token::Name ||
        (*tokens)[i + 1].kind != Token::Equals || (*tokens)[i + 2].kind != Token::Text)
      return std::nullopt;
    labels.emplace_back((*tokens)[i].text, (*tokens)[i + 2].text);
    i += 3;
    if (i == tokens->size()) break;
    if ((*tokens)[i].kind != Token::Comma) return std::nullopt;
    ++i;
  }
  return labels;
}

// How many times `label` is in `labels`, the last value in `into`.
int find(const Labels& labels, std::string_view label, std::string& into) {
  int seen = 0;
  for (const auto& [n, v] : labels) {
    if (n == label) {
      ++seen;
      into = v;
    }
  }
  return seen;
}

// What a consumer count's label text names, read as the format: its one
// vhost and its one queue.
std::optional<Queue> formatReading(std::string_view text) {
  const std::optional<Labels> labels = labelList(text);
  if (!labels) return std::nullopt;
  Queue queue;
  if (find(*labels, "vhost", queue.first) != 1 || find(*labels, "queue", queue.second) != 1)
    return std::nullopt;
  return queue;
}

// The same read as RabbitMQ 3.10 writes it: vhost="V",queue="N" as they are,
// the separator once.
std::optional<Queue> writtenReading(std::string_view text) {
  const std::string_view open = "vhost=\"";
  const std::string_view between = "\",queue=\"";
  if (text.size() < open.size() + 1 || text.substr(0, open.size()) != open || text.back() != '"')
    return std::nullopt;
  const std::string_view inner = text.substr(open.size(), text.size() - open.size() - 1);
  std::size_t seen = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i + between.size() <= inner.size(); ++i) {
    if (inner.substr(i, between.size()) == between) {
      ++seen;
      at = i;
    }
  }
  if (seen != 1) return std::nullopt;
  return Queue{std::string(inner.substr(0, at)), std::string(inner.substr(at + between.size()))};
}

Read sample(std::string_view line, Model& model) {
  std::size_t nameEnd = 0;
  while (nameEnd < line.size() && (metricStart(line[nameEnd]) || digit(line[nameEnd]))) ++nameEnd;
  const std::string_view name = line.substr(0, nameEnd);
  if (!metricName(name)) return Read::PassedOver;
  const bool inUsedFamily = used(name);
  const auto fail = [&] { return judged(false, inUsedFamily); };
  const bool consumers = name == "rabbitmq_detailed_queue_consumers";
  std::string_view rest = line.substr(nameEnd);
  Labels labels;
  Sample counted;
  std::size_t open = nameEnd;
  while (open < line.size() && blank(line[open])) ++open;
  if (open < line.size() && line[open] == '{' && consumers) {
    const std::size_t close = line.rfind('}');
    if (close == std::string_view::npos || close < open) return fail();
    const std::string_view text = line.substr(open + 1, close - open - 1);
    counted.format = formatReading(text);
    counted.written = writtenReading(text);
    rest = line.substr(close + 1);
  } else if (open < line.size() && line[open] == '{') {
    const std::optional<std::size_t> close = closingBrace(line, open);
    if (!close) return fail();
    std::optional<Labels> list = labelList(line.substr(open + 1, *close - open - 1));
    if (!list) return fail();
    labels = std::move(*list);
    rest = line.substr(*close + 1);
  } else if (rest.empty() || !blank(rest[0])) {
    return fail();
  }
  const std::vector<std::string_view> tokens = splitOnBlanks(rest);
  if (tokens.empty() || tokens.size() > 2) return fail();
  const Number value = number(tokens[0]);
  if (!value.valid) return fail();
  if (tokens.size() == 2 && !timestamp(tokens[1])) return fail();

  if (consumers) {
    counted.count = value.count;
    if (counted.format || counted.written) model.samples.push_back(std::move(counted));
  } else if (name == "rabbitmq_identity_info") {
    std::string node;
    const int nodes = find(labels, "rabbitmq_node", node);
    if (nodes > 1) return fail();
    if (nodes == 1) model.nodes.push_back(node);
  } else if (name == "rabbitmq_build_info") {
    std::string version;
    const int versions = find(labels, "rabbitmq_version", version);
    if (versions > 1) return fail();
    if (versions == 1) {
      bool seen = false;
      for (const std::string& v : model.versions) seen = seen || v == version;
      if (!seen) model.versions.push_back(version);
    }
  }
  return Read::Whole;
}

// The leading decimal digits of `text` as a number, moved past; nothing
// when there are none or they pass 2^32-1.
std::optional<unsigned long long> leading(std::string_view& text) {
  unsigned long long value = 0;
  std::size_t i = 0;
  for (; i < text.size() && digit(text[i]); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  text.remove_prefix(i);
  return value;
}

// 'r' (up to 3.10: as written), 'e' (from 3.13: escaped) or 'u' (unknown).
char writing(const Model& model) {
  if (model.versions.size() != 1) return 'u';
  std::string_view v = model.versions[0];
  const auto major = leading(v);
  if (!major || v.empty() || v[0] != '.') return 'u';
  v.remove_prefix(1);
  const auto minor = leading(v);
  if (!minor) return 'u';
  if (*major < 3 || (*major == 3 && *minor <= 10)) return 'r';
  if (*major > 3 || *minor >= 13) return 'e';
  return 'u';
}

void nameQueues(Model& model) {
  const char w = writing(model);
  for (const Sample& s : model.samples) {
    if (w == 'r') {
      if (s.written) model.add(s.written->first, s.written->second, s.count);
    } else if (w == 'e') {
      if (s.format) model.add(s.format->first, s.format->second, s.count);
    } else if (s.format && s.written && *s.format != *s.written) {
      model.add(s.format->first, s.format->second, std::nullopt);
      model.add(s.written->first, s.written->second, std::nullopt);
    } else {
      const Queue& q = s.format ? *s.format : *s.written;
      model.add(q.first, q.second, s.count);
    }
  }
}

Model readModel(std::string_view body) {
  Model model;
  std::size_t firstPassedOver = 0;
  std::size_t number = 0;
  std::size_t from = 0;
  while (from <= body.size()) {
    std::size_t end = body.find('\n', from);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(from, end - from);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) {
      const Read read = line[0] == '#' ? comment(line) : sample(line, model);
      if (read == Read::Failed) {
        model.failedLine = number;
        return model;
      }
      if (read == Read::PassedOver && firstPassedOver == 0) firstPassedOver = number;
    }
    from = end + 1;
  }
  if (model.nodes.empty() && firstPassedOver != 0) {
    model.failedLine = firstPassedOver;
    return model;
  }
  nameQueues(model);
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Result<PluginAnswer> answer = readPluginAnswer(body);
  const Model model = readModel(body);

  if (!answer) {
    if (model.failedLine == 0) finding("refused an answer the model reads");
    const std::string expected = "the answer is not in the Prometheus text format (line " +
                                 std::to_string(model.failedLine) + ")";
    if (answer.error().text != expected) finding("failed at another line");
    return 0;
  }
  if (model.failedLine != 0) finding("read an answer the model refuses");
  if (answer->Nodes != model.nodes) finding("nodes differ");
  const QueueCountIndex& index = answer->Queues;
  if (index.size() != model.queues.size()) finding("count of queues differs");
  for (const auto& [key, count] : model.queues) {
    const QueueCount* found = index.find(key.first, key.second);
    if (found == nullptr) finding("a queue is missing");
    if (found->Vhost != key.first || found->Queue != key.second) finding("found another queue");
    if (found->Consumers != count) finding("count differs");
    if (found < index.entries().data() || found >= index.entries().data() + index.size())
      finding("found outside the entries");
    const std::string other = key.second + "\x01";
    if (model.queues.count({key.first, other}) == 0 && index.find(key.first, other) != nullptr)
      finding("found a queue not there");
  }
  return 0;
}
