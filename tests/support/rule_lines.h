#pragma once

// Lines made from a table of pattern rules, each with what every rule must
// count for it: the counting tests take their cases from the table itself,
// so that a row added to it is tested without naming its text anywhere else.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/pattern_rule.h"

namespace test_support {

struct RuleLine {
  std::string name;
  std::string line;
  std::vector<double> counts;  // what each rule adds for the line, in table order
};

// The text with its ASCII letters in the other case.
inline std::string otherCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Whether c means more than itself to some pattern language.
inline bool isSpecial(char c) {
  return std::string_view(".[]*+?()\\^$|{}-").find(c) != std::string_view::npos;
}

// For each rule's text: alone, three times over, amid other text, between
// NUL bytes (counted once each); cut short, in the other letter case, with
// a byte changed (to a dot, or a dot to another byte) at its ends, in its
// middle and wherever it holds a character that a pattern language would
// read as more than itself, and with each such character left out (never
// counted). Then every text in one line, and the empty line. What a line
// made for one rule means to the others, whose texts it may hold, is
// whether their text occurs in it.
inline std::vector<RuleLine> ruleLines(const std::vector<Metric>& rules) {
  constexpr size_t kEveryRule = static_cast<size_t>(-1);
  std::vector<RuleLine> lines;
  const auto add = [&](std::string name, std::string line, size_t rule, double count) {
    std::vector<double> counts;
    for (size_t j = 0; j < rules.size(); ++j) {
      const bool holds = line.find(rules[j].Pattern.text()) != std::string::npos;
      counts.push_back(j == rule ? count : static_cast<double>(holds));
    }
    lines.push_back({std::move(name), std::move(line), std::move(counts)});
  };
  std::string all;
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string& text = rules[i].Pattern.text();
    const std::string rule = "rule " + std::to_string(i) + ": ";
    all += text + " ";
    add(rule + "alone", text, i, 1);
    add(rule + "three times", text + text + " " + text, i, 1);
    add(rule + "amid a log line", "2021-05-01 10:00:00,123 [12] ERROR " + text + " - failed\r", i,
        1);
    add(rule + "between NUL bytes", std::string("\0\0", 2) + text + std::string("\0", 1), i, 1);
    if (text.empty()) continue;
    add(rule + "cut short", text.substr(0, text.size() - 1), i, 0);
    if (otherCase(text) != text) add(rule + "other case", otherCase(text), i, 0);
    for (size_t at = 0; at < text.size(); ++at) {
      const bool special = isSpecial(text[at]);
      if (!special && at != 0 && at != text.size() / 2 && at != text.size() - 1) continue;
      std::string changed = text;
      changed[at] = text[at] == '.' ? 'x' : '.';
      add(rule + "byte " + std::to_string(at) + " changed", changed, i, 0);
      if (special)
        add(rule + "byte " + std::to_string(at) + " left out",
            text.substr(0, at) + text.substr(at + 1), i, 0);
    }
  }
  add("every text in one line", all, kEveryRule, 0);
  add("empty line", "", kEveryRule, 0);
  return lines;
}

}  // namespace test_support
