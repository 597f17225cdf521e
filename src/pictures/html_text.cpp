/*
 * Escapes text for HTML and prefixes the ids of an SVG by scanning its text, without an XML
 * parser. One pass collects the ids that are defined, and a second copies the text and changes a
 * name just when it is in that set. A colour such as #ff0000 therefore stays as it is unless an id
 * has that very name.
 */
#include "pictures/html_text.h"

#include <cctype>
#include <set>

namespace estimator {

namespace {

// The cast is needed because isalnum is undefined for negative char values, which UTF-8 bytes can
// be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.'; }

// The values of every id="..." and id='...' attribute.
std::set<std::string> ids_of(const std::string& svg) {
  std::set<std::string> ids;
  size_t at = 0;
  while ((at = svg.find("id=", at)) != std::string::npos) {
    // Whitespace must precede the match, or the tail of a longer attribute name such as grid=
    // would count.
    const bool attribute = at > 0 && std::isspace(static_cast<unsigned char>(svg[at - 1])) != 0;
    at += 3;
    if (!attribute || at >= svg.size() || (svg[at] != '"' && svg[at] != '\'')) continue;
    const size_t end = svg.find(svg[at], at + 1);
    if (end == std::string::npos) break;
    ids.insert(svg.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return ids;
}

}  // namespace

std::string html_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // Each input character is handled once, so the ampersand of an inserted entity is not escaped
    // again.
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string inline_svg(const std::string& svg, const std::string& prefix) {
  const size_t start = svg.find("<svg");
  if (start == std::string::npos) return {};
  std::string body = svg.substr(start);
  const size_t title = body.find("<title>");
  if (title != std::string::npos) {
    // The 8 is the length of the closing title tag.
    const size_t title_end = body.find("</title>", title);
    if (title_end != std::string::npos) body.erase(title, title_end + 8 - title);
  }
  const std::set<std::string> ids = ids_of(body);
  std::string result;
  result.reserve(body.size() + body.size() / 8);
  for (size_t i = 0; i < body.size();) {
    // An id attribute's value, or a reference "#name" to one.
    const bool id_value = (body[i] == '"' || body[i] == '\'') && i >= 4 && body.compare(i - 3, 3, "id=") == 0 &&
                          std::isspace(static_cast<unsigned char>(body[i - 4])) != 0;
    const bool reference = body[i] == '#';
    if (id_value || reference) {
      // Taking the longest run of name characters compares whole names: with an id gp1, the
      // reference #gp10 is not mistaken for it.
      size_t end = i + 1;
      while (end < body.size() && is_name_char(body[end])) ++end;
      const std::string name = body.substr(i + 1, end - i - 1);
      if (ids.count(name) > 0) {
        result += body[i];
        result += prefix + name;
        // The closing quote or bracket is left for the ordinary copy below.
        i = end;
        continue;
      }
    }
    result += body[i];
    ++i;
  }
  return result;
}

}  // namespace estimator
