/*
 * Builds a Prometheus text exposition in one growing string. family writes the HELP and TYPE
 * header once per name, and sample appends one line with its sorted labels and formatted value.
 * The escaping helpers keep help text and label values on a single line.
 */
#include "telemetry/exposition.h"

#include <cmath>

#include "base/json.h"

namespace vesk::telemetry {

std::string formatValue(double v) {
  // Non-finite values use the spellings the text format accepts; finite values use the JSON number
  // form.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return json::number(v);
}

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

Exposition& Exposition::family(std::string_view name, std::string_view help,
                               std::string_view type) {
  // A repeated family name writes nothing, so a caller may declare the family before each group of
  // samples without duplicating the header.
  if (declared_.count(name)) return *this;
  declared_.emplace(name);
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
  return *this;
}

Exposition& Exposition::sample(std::string_view name, const Labels& labels, double value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    // Labels is a std::map, so labels are always written sorted by key.
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += escapeLabelValue(v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += formatValue(value);
  out_ += '\n';
  return *this;
}

}  // namespace vesk::telemetry
