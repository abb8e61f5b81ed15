#include "scrape/plugin/plugin_answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "scrape/plugin/sample_value.hpp"
#include "text/ascii.hpp"
#include "text/concat.hpp"
#include "text/decimal.hpp"

namespace tavrin {

// The reader walks the body once, line by line, with one cursor: no line is
// copied, and a line of a family that is not used is forgotten at once. The
// samples of the consumer counts keep both readings of their label set
// until the answer's version tells which one its writer meant.

namespace {

constexpr std::string_view kConsumersFamily = "rabbitmq_detailed_queue_consumers";
constexpr std::string_view kIdentityFamily = "rabbitmq_identity_info";
constexpr std::string_view kBuildFamily = "rabbitmq_build_info";

enum class Family { Consumers, Identity, Build, Other };

// How many bytes the reader reads between two looks at the clock.
constexpr std::size_t kBytesBetweenClockLooks = std::size_t{256} * 1024;

constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
constexpr bool isMetricNameStart(char c) {
  return isAsciiLetter(c) || c == '_' || c == ':';
}
constexpr bool isMetricNameByte(char c) {
  return isMetricNameStart(c) || isAsciiDigit(c);
}
constexpr bool isLabelNameStart(char c) {
  return isAsciiLetter(c) || c == '_';
}
constexpr bool isLabelNameByte(char c) {
  return isLabelNameStart(c) || isAsciiDigit(c);
}

bool isMetricName(std::string_view token) {
  return !token.empty() && isMetricNameStart(token[0]) &&
         std::all_of(token.begin() + 1, token.end(), isMetricNameByte);
}

bool isMetricType(std::string_view token) {
  return token == "counter" || token == "gauge" || token == "histogram" || token == "summary" ||
         token == "untyped";
}

Family familyNamed(std::string_view name) {
  if (name == kConsumersFamily) return Family::Consumers;
  if (name == kIdentityFamily) return Family::Identity;
  if (name == kBuildFamily) return Family::Build;
  return Family::Other;
}

// The leading decimal number of `text` and what follows it; nothing when it
// starts with no digit or the number is out of range.
std::optional<unsigned> leadingNumber(std::string_view& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Where the labels a used sample needs go while its line is read; a null
// place is a label not needed.
struct NeededLabels {
  std::string* first = nullptr;
  std::string_view firstName;
  bool hasFirst = false;
  std::string* second = nullptr;
  std::string_view secondName;
  bool hasSecond = false;
};

// A consumer count as read, before the answer's version tells which reading
// of its label set names its queue.
struct ConsumersSample {
  // The text format's reading, escapes decoded.
  std::optional<std::pair<std::string, std::string>> escaped;
  // As RabbitMQ 3.10's plugin writes it, vhost="V",queue="N" as they are.
  std::optional<std::pair<std::string_view, std::string_view>> raw;
  std::optional<std::int64_t> count;
};

// Why a reading stopped before the body's end.
enum class Stop { None, NotTheFormat, TooManySeries, DeadlinePassed };

class AnswerReader {
 public:
  AnswerReader(std::string_view body, const ScrapeDeadline* deadline)
      : body_(body), deadline_(deadline) {}

  // Reads every line; false at the first one of a used family that is not
  // of the format (line() tells which), past the deadline or past the most
  // series an answer may hold (stop() tells which). A line of another
  // family that is not of the format is passed over; when the answer then
  // names no node at all, it is no plugin's answer, and the first such line
  // is the one that fails it.
  bool readAll() {
    while (pos_ < body_.size()) {
      if (deadline_ != nullptr && pos_ >= nextClockLook_) {
        if (ScrapeDeadline::Clock::now() >= deadline_->at) return fail(Stop::DeadlinePassed);
        nextClockLook_ = pos_ + kBytesBetweenClockLooks;
      }
      const std::size_t lineStart = pos_;
      if (!readLine()) {
        if (used_) return fail(Stop::NotTheFormat);
        if (firstUnread_ == 0) firstUnread_ = line_;
        pos_ = lineStart;
        skipRestOfLine();
      }
      if (stop_ != Stop::None) return false;
      if (pos_ < body_.size() && body_[pos_] == '\r') ++pos_;
      if (pos_ < body_.size()) {
        ++pos_;  // the line feed
        ++line_;
      }
    }
    if (nodes_.empty() && firstUnread_ != 0) {
      line_ = firstUnread_;
      return fail(Stop::NotTheFormat);
    }
    return true;
  }

  std::size_t line() const { return line_; }
  Stop stop() const { return stop_; }

  // The answer read, each consumer count naming its queue by the reading
  // the answer's version calls for.
  PluginAnswer take() {
    const LabelWriting writing = labelWriting();
    std::vector<QueueCount> queues;
    queues.reserve(samples_.size());
    for (ConsumersSample& sample : samples_) {
      const bool alike = sample.escaped && sample.raw &&
                         sample.escaped->first == sample.raw->first &&
                         sample.escaped->second == sample.raw->second;
      // Readings that agree name one queue whatever the version: the
      // decoded names are kept, as they are already made.
      if (alike || writing == LabelWriting::Escaped ||
          (writing == LabelWriting::Unknown && !sample.raw)) {
        if (sample.escaped)
          queues.push_back(
              {std::move(sample.escaped->first), std::move(sample.escaped->second), sample.count});
      } else if (writing == LabelWriting::Raw || !sample.escaped) {
        if (sample.raw)
          queues.push_back(
              {std::string(sample.raw->first), std::string(sample.raw->second), sample.count});
      } else {
        // Two readings, two queues, and nothing tells which one the writer
        // meant: the count is neither's.
        queues.push_back(
            {std::move(sample.escaped->first), std::move(sample.escaped->second), std::nullopt});
        queues.push_back(
            {std::string(sample.raw->first), std::string(sample.raw->second), std::nullopt});
      }
    }
    samples_ = {};
    return {std::move(nodes_), QueueCountIndex(std::move(queues))};
  }

 private:
  bool fail(Stop why) {
    stop_ = why;
    return false;
  }

  // How the answer's writer writes label values: RabbitMQ up to 3.10 as
  // they are, from 3.13 on escaped as the format says (3.11 and 3.12 began
  // to escape within their series); unknown without one version to go by.
  enum class LabelWriting { Raw, Escaped, Unknown };
  LabelWriting labelWriting() const {
    if (versions_.size() != 1) return LabelWriting::Unknown;
    std::string_view version = versions_.front();
    const std::optional<unsigned> major = leadingNumber(version);
    if (!major || !version.starts_with('.')) return LabelWriting::Unknown;
    version.remove_prefix(1);
    const std::optional<unsigned> minor = leadingNumber(version);
    if (!minor) return LabelWriting::Unknown;
    if (*major < 3 || (*major == 3 && *minor <= 10)) return LabelWriting::Raw;
    if (*major > 3 || *minor >= 13) return LabelWriting::Escaped;
    return LabelWriting::Unknown;
  }

  // Whether the line ends at `i`: the body ends there, or a line feed, or a
  // carriage return before a line feed or the end of the body.
  bool lineEndsAt(std::size_t i) const {
    if (i >= body_.size() || body_[i] == '\n') return true;
    return body_[i] == '\r' && (i + 1 == body_.size() || body_[i + 1] == '\n');
  }
  bool atLineEnd() const { return lineEndsAt(pos_); }
  bool at(char c) const { return pos_ < body_.size() && body_[pos_] == c; }

  // Skips blanks; whether there was one.
  bool skipBlanks() {
    const std::size_t from = pos_;
    while (pos_ < body_.size() && isBlank(body_[pos_])) ++pos_;
    return pos_ != from;
  }

  // The bytes up to the next blank or the line's end.
  std::string_view token() {
    const std::size_t from = pos_;
    while (pos_ < body_.size() && !isBlank(body_[pos_]) && !atLineEnd()) ++pos_;
    return body_.substr(from, pos_ - from);
  }

  void skipRestOfLine() { pos_ = std::min(body_.find('\n', pos_), body_.size()); }

  // Reads one line up to its end; the line end itself stays. `used_` tells
  // afterwards whether the line belongs to a family the exporter reads.
  bool readLine() {
    used_ = false;
    skipBlanks();
    if (atLineEnd()) return true;
    if (body_[pos_] == '#') return readComment();
    return readSample();
  }

  bool readComment() {
    ++pos_;
    if (!skipBlanks()) {
      skipRestOfLine();
      return true;
    }
    const std::string_view keyword = token();
    if (keyword != "HELP" && keyword != "TYPE") {
      skipRestOfLine();
      return true;
    }
    if (!skipBlanks()) return false;
    const std::string_view name = token();
    if (!isMetricName(name)) return false;
    used_ = familyNamed(name) != Family::Other;
    if (keyword == "HELP") {
      skipRestOfLine();  // after a blank, a docstring of any bytes
      return true;
    }
    if (!skipBlanks() || !isMetricType(token())) return false;
    skipBlanks();
    return atLineEnd();
  }

  // The metric name a sample line starts with, and the family it names.
  // The consumer family's lines, nearly all of a plugin's answer, are told
  // by their first bytes without a look at each.
  std::optional<Family> readMetricName() {
    const std::string_view rest = body_.substr(pos_);
    if (rest.starts_with(kConsumersFamily) && (rest.size() == kConsumersFamily.size() ||
                                               !isMetricNameByte(rest[kConsumersFamily.size()]))) {
      pos_ += kConsumersFamily.size();
      return Family::Consumers;
    }
    if (!isMetricNameStart(rest[0])) return std::nullopt;
    std::size_t length = 1;
    while (length < rest.size() && isMetricNameByte(rest[length])) ++length;
    pos_ += length;
    return familyNamed(rest.substr(0, length));
  }

  bool readSample() {
    const std::optional<Family> named = readMetricName();
    if (!named) return false;
    const Family family = *named;
    used_ = family != Family::Other;

    if (family == Family::Consumers) {
      ConsumersSample sample;
      return readConsumersLabels(sample) && readValue([&](const SampleValue& value) {
               if (!sample.escaped && !sample.raw) return;
               if (samples_.size() == kMaxSeriesKept) {
                 stop_ = Stop::TooManySeries;
                 return;
               }
               sample.count = value.count;
               samples_.push_back(std::move(sample));
             });
    }
    std::string label;
    NeededLabels needed;
    if (family == Family::Identity) {
      needed.first = &label;
      needed.firstName = "rabbitmq_node";
    } else if (family == Family::Build) {
      needed.first = &label;
      needed.firstName = "rabbitmq_version";
    }
    const bool blankAfterName = skipBlanks();
    if (at('{')) {
      ++pos_;
      if (!readLabels(needed)) return false;
    } else if (!blankAfterName) {
      return false;  // the name runs into something that is no token of a sample
    }
    return readValue([&](const SampleValue&) {
      if (!needed.hasFirst) return;
      if (family == Family::Identity) {
        nodes_.push_back(std::move(label));
      } else if (family == Family::Build &&
                 std::find(versions_.begin(), versions_.end(), label) == versions_.end()) {
        versions_.push_back(std::move(label));
      }
    });
  }

  // The value and the optional timestamp that end a sample line, after its
  // name and labels; `keep` gets the value once the line has proved whole.
  template <typename Keep>
  bool readValue(Keep keep) {
    skipBlanks();
    if (atLineEnd()) return false;  // no value
    const SampleValue value = readSampleValue(token());
    if (!value.valid) return false;
    if (skipBlanks() && !atLineEnd()) {
      if (!isSampleTimestamp(token())) return false;
      skipBlanks();
    }
    if (!atLineEnd()) return false;
    keep(value);
    return true;
  }

  // The label set of a consumer count, read both ways a plugin writes it:
  // the text format's, escapes decoded, and the layout RabbitMQ 3.10's
  // plugin writes without escaping, vhost="V",queue="N" with V and N as they
  // are (a quote or a backslash in a name breaks the text format's
  // reading). The label set is what lies between the first "{" after the
  // name and the last "}" of the line. A label set neither reading reads
  // names nothing; only a line without its "}" fails the answer.
  bool readConsumersLabels(ConsumersSample& sample) {
    const bool blankAfterName = skipBlanks();
    if (!at('{')) return blankAfterName;
    std::size_t end = pos_;
    while (!lineEndsAt(end)) ++end;
    const std::size_t close = body_.substr(0, end).rfind('}');
    if (close == std::string_view::npos || close < pos_) return false;
    const std::string_view set = body_.substr(pos_ + 1, close - pos_ - 1);

    std::pair<std::string, std::string> escaped;
    NeededLabels needed{&escaped.first, "vhost", false, &escaped.second, "queue", false};
    ++pos_;
    if (readLabels(needed) && pos_ == close + 1 && needed.hasFirst && needed.hasSecond) {
      sample.escaped = std::move(escaped);
    }
    constexpr std::string_view kOpen = "vhost=\"";
    constexpr std::string_view kBetween = "\",queue=\"";
    if (set.size() >= kOpen.size() + 1 && set.starts_with(kOpen) && set.back() == '"') {
      const std::string_view inner = set.substr(kOpen.size(), set.size() - kOpen.size() - 1);
      const std::size_t between = inner.find(kBetween);
      if (between != std::string_view::npos &&
          inner.find(kBetween, between + 1) == std::string_view::npos) {
        sample.raw.emplace(inner.substr(0, between), inner.substr(between + kBetween.size()));
      }
    }
    pos_ = close + 1;
    return true;
  }

  // Reads a label set after its '{', up to and with its '}'.
  bool readLabels(NeededLabels& needed) {
    skipBlanks();
    if (at('}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      const std::size_t nameBegin = pos_;
      if (pos_ >= body_.size() || !isLabelNameStart(body_[pos_])) return false;
      ++pos_;
      while (pos_ < body_.size() && isLabelNameByte(body_[pos_])) ++pos_;
      const std::string_view name = body_.substr(nameBegin, pos_ - nameBegin);
      skipBlanks();
      if (!at('=')) return false;
      ++pos_;
      skipBlanks();
      if (!at('"')) return false;
      ++pos_;

      std::string* into = nullptr;
      if (needed.first && name == needed.firstName) {
        if (needed.hasFirst) return false;  // given twice: which is meant cannot be told
        needed.hasFirst = true;
        into = needed.first;
      } else if (needed.second && name == needed.secondName) {
        if (needed.hasSecond) return false;
        needed.hasSecond = true;
        into = needed.second;
      }
      if (!readLabelValue(into)) return false;

      skipBlanks();
      if (at(',')) {
        ++pos_;
        skipBlanks();
        if (at('}')) {
          ++pos_;
          return true;
        }
      } else if (at('}')) {
        ++pos_;
        return true;
      } else {
        return false;
      }
    }
  }

  // Reads a label value after its opening quote, up to and with its closing
  // one, decoded into `into` unless that is null. A line feed or the end of
  // the body before the closing quote leaves the quote open.
  bool readLabelValue(std::string* into) {
    const std::size_t begin = pos_;
    for (;; ++pos_) {  // the common case: no escape
      if (pos_ >= body_.size() || body_[pos_] == '\n') return false;
      if (body_[pos_] == '"') {
        if (into) *into = std::string(body_.substr(begin, pos_ - begin));
        ++pos_;
        return true;
      }
      if (body_[pos_] == '\\') break;
    }
    if (into) *into = std::string(body_.substr(begin, pos_ - begin));
    for (;;) {
      if (pos_ >= body_.size() || body_[pos_] == '\n') return false;
      const char c = body_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') {
        if (into) into->push_back(c);
        ++pos_;
        continue;
      }
      const char escaped = pos_ + 1 < body_.size() ? body_[pos_ + 1] : '\0';
      if (escaped == '\\' || escaped == '"' || escaped == 'n') {
        if (into) into->push_back(escaped == 'n' ? '\n' : escaped);
        pos_ += 2;
      } else {
        // Any other byte after a backslash: the backslash stands for itself
        // and the byte is read next as any other.
        if (into) into->push_back('\\');
        ++pos_;
      }
    }
  }

  std::string_view body_;
  const ScrapeDeadline* deadline_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t nextClockLook_ = 0;
  bool used_ = false;            // the line being read belongs to a used family
  std::size_t firstUnread_ = 0;  // the first line of another family not read; 0: none
  Stop stop_ = Stop::None;
  std::vector<std::string> nodes_;
  std::vector<std::string> versions_;  // each once
  std::vector<ConsumersSample> samples_;
};

}  // namespace

Result<PluginAnswer> readPluginAnswer(std::string_view body, const ScrapeDeadline* deadline) {
  AnswerReader reader(body, deadline);
  if (!reader.readAll()) {
    switch (reader.stop()) {
      case Stop::DeadlinePassed:
        return Error{deadline->giveUpCause(ScrapeDeadline::Clock::now(), kPluginService)};
      case Stop::TooManySeries:
        return Error{concat("the answer holds more than ", std::to_string(kMaxSeriesKept),
                            " queue consumer counts, the most one answer may hold")};
      case Stop::NotTheFormat:
      case Stop::None:
        break;
    }
    std::string text = concat("the answer is not in the Prometheus text format (line ");
    appendDecimal(text, reader.line());
    text += ')';
    return Error{std::move(text)};
  }
  PluginAnswer answer = reader.take();
  if (deadline != nullptr && ScrapeDeadline::Clock::now() >= deadline->at) {
    return Error{deadline->giveUpCause(ScrapeDeadline::Clock::now(), kPluginService)};
  }
  return answer;
}

}  // namespace tavrin
