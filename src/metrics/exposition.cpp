#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace metrics {
namespace {

void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (escapeQuote) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // negative zero too

  // Shortest round-trip digits and the exponent of the first one, from the
  // scientific form "d[.ddd]e±XX".
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, std::abs(v), std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  std::string_view expText = text.substr(e + 1);
  if (expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  std::string out = v < 0 ? "-" : "";
  if (exponent < -4 || exponent > 5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
  }
  return out;
}

void appendExposition(std::string& out, const std::vector<FamilySnapshot>& families) {
  for (const FamilySnapshot& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += f.type == MetricType::Gauge ? " gauge\n" : " counter\n";
    for (const SeriesSnapshot& s : f.series) {
      out += f.name;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].name;
          out += "=\"";
          appendEscaped(out, s.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += formatValue(s.value);
      out += '\n';
    }
  }
}

}  // namespace metrics
