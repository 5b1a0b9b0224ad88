#include "console/accepts_html.h"

#include "common/equals_ignoring_case.h"

namespace qv {
namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A quality value of zero: "0", "0.", "0.0", "0.00", "0.000".
bool IsZeroQuality(std::string_view value) {
  if (value.empty() || value.front() != '0') return false;
  value.remove_prefix(1);
  if (value.empty()) return true;
  if (value.front() != '.') return false;
  // Only zeros may follow the point, so "0.001" is not zero.
  return value.substr(1).find_first_not_of('0') == std::string_view::npos;
}

// The parameters after a media range's ';' refuse it when one is q=0.
bool RefusedByParameters(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    // Without a further ';' the position is npos, and substr then takes all that is left.
    std::string_view parameter = Trimmed(parameters.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        EqualsIgnoringCase(Trimmed(parameter.substr(0, equals)), "q") &&
        IsZeroQuality(Trimmed(parameter.substr(equals + 1)))) {
      return true;
    }
    if (semicolon == std::string_view::npos) break;
    parameters.remove_prefix(semicolon + 1);
  }
  return false;
}

bool NamesHtml(std::string_view range) {
  const std::size_t semicolon = range.find(';');
  if (!EqualsIgnoringCase(Trimmed(range.substr(0, semicolon)), "text/html")) return false;
  return semicolon == std::string_view::npos || !RefusedByParameters(range.substr(semicolon + 1));
}

}  // namespace

bool AcceptsHtml(std::string_view accept) {
  while (true) {
    const std::size_t comma = accept.find(',');
    // One acceptable range is enough, even after a refused one.
    if (NamesHtml(accept.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

}  // namespace qv
