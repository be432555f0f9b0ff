// The exposition writer: random help texts, label values and sample values.
// Reference: the output parsed back (help unescaped, label values
// unescaped, values read with strtod) gives what went in, and each value is
// written with the fewest digits that read back to it (found with printf),
// in plain notation for decimal exponents -4..5, otherwise d.ddde+NN.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "metrics/exposition.h"

namespace {

using metrics::FamilySnapshot;

std::string unescape(std::string_view text, bool quotes, size_t& at) {
  std::string out;
  while (at < text.size()) {
    const char c = text[at];
    if (quotes && c == '"') return out;
    if (c == '\n') return out;
    ++at;
    if (c != '\\' || at == text.size()) {
      out += c;
      continue;
    }
    const char next = text[at];
    if (next == '\\' || next == 'n' || (quotes && next == '"')) {
      out += next == 'n' ? '\n' : next;
      ++at;
    } else {
      out += c;  // not an escape: the backslash stands for itself
    }
  }
  return out;
}

// Whether digits d.ddd times ten to exponent reads back as x.
bool readsBack(const std::string& digits, int exponent, double x) {
  const std::string text =
      digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr) == x;
}

// The significant digits and decimal exponent of the shortest form that
// reads back to v (v finite, not zero). At each length, printf's correctly
// rounded digits first; next to a power of two the interval that reads back
// is lopsided, so the digits one unit above or below may read back where
// the nearest do not.
void shortest(double v, std::string& digits, int& exponent) {
  const double x = std::fabs(v);
  for (int precision = 0; precision < 17; ++precision) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", precision, x);
    const char* e = std::strchr(text, 'e');
    digits.assign(1, text[0]);
    if (text[1] == '.') digits.append(text + 2, static_cast<size_t>(e - text - 2));
    exponent = std::atoi(e + 1);
    if (readsBack(digits, exponent, x)) return;
    const uint64_t nearest = std::stoull(digits);
    for (const uint64_t other : {nearest + 1, nearest - 1}) {
      std::string candidate = std::to_string(other);
      int candidateExponent = exponent;
      if (candidate.size() > digits.size()) ++candidateExponent;           // 99 + 1
      if (candidate.size() < digits.size() || candidate == "0") continue;  // 10 - 1
      while (candidate.size() > 1 && candidate.back() == '0') candidate.pop_back();
      if (readsBack(candidate, candidateExponent, x)) {
        digits = candidate;
        exponent = candidateExponent;
        return;
      }
    }
  }
}

std::string expectedValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  std::string digits;
  int exponent;
  shortest(v, digits, exponent);
  std::string out = v < 0 ? "-" : "";
  if (exponent < -4 || exponent > 5) {
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + e;
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

bool sameValue(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)) ||
         (a == 0 && b == 0);  // "0" is written for both zeros
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::vector<FamilySnapshot> families;
  const char* names[] = {"dmp_a", "dmp_b", "dmp_c"};
  for (const char* name : names) {
    if (input.empty()) break;
    FamilySnapshot family{
        name,
        std::string(input.field()),
        input.byte() % 2 ? metrics::MetricType::Gauge : metrics::MetricType::Counter,
        {}};
    const int series = input.byte() % 4;
    for (int i = 0; i < series; ++i) {
      metrics::SeriesSnapshot s;
      if (input.byte() % 2) s.labels.push_back({"name", std::string(input.field())});
      if (input.byte() % 2) s.labels.push_back({"type", std::string(input.field())});
      s.value = input.value<double>();
      family.series.push_back(s);
    }
    families.push_back(family);
  }
  std::string out;
  metrics::appendExposition(out, families);

  size_t at = 0;
  const auto expect = [&](std::string_view text) {
    FUZZ_CHECK(out.compare(at, text.size(), text) == 0);
    at += text.size();
  };
  for (const FamilySnapshot& f : families) {
    expect("# HELP " + f.name + " ");
    FUZZ_CHECK(unescape(out, false, at) == f.help);
    expect("\n# TYPE " + f.name +
           (f.type == metrics::MetricType::Gauge ? " gauge\n" : " counter\n"));
    for (const metrics::SeriesSnapshot& s : f.series) {
      expect(f.name);
      for (size_t i = 0; i < s.labels.size(); ++i) {
        expect((i == 0 ? "{" : ",") + s.labels[i].name + "=\"");
        FUZZ_CHECK(unescape(out, true, at) == s.labels[i].value);
        expect("\"");
      }
      if (!s.labels.empty()) expect("}");
      expect(" ");
      const size_t end = out.find('\n', at);
      FUZZ_CHECK(end != std::string::npos);
      const std::string value = out.substr(at, end - at);
      FUZZ_CHECK(value == expectedValue(s.value));
      FUZZ_CHECK(sameValue(std::strtod(value.c_str(), nullptr), s.value));
      FUZZ_CHECK(metrics::formatValue(s.value) == value);
      at = end + 1;
    }
  }
  FUZZ_CHECK(at == out.size());
  return 0;
}
