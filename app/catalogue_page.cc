// The HTML catalogue of every picture, in six sections.
#include <string.h>

#include <charconv>

#include "app/glyphor.h"
#include "cgi/cgi_layer.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

struct Section {
  const char* heading;
  int32_t first;
  int32_t last;
};

// In page order; the outer table's first cell holds the first two sections.
constexpr Section kSections[] = {
    {"<h2>Smilies</h2>", 0, 8},         {"<h2>Text</h2>", 300, 326},
    {"<h2>Windows</h2>", 30, 59},       {"<h2>Markierungen</h2>", 80, 93},
    {"<h2>Extra 10x10</h2>", 100, 144}, {"<h2>Sweetie</h2>", 200, 208},
};

// One row of a section's table, four lines, built in place and appended at
// once: the rows are most of the page, the program's largest answer.
void EmitRow(int32_t n) {
  char row[128];
  char* end = row;
  auto put = [&end](std::string_view text) {
    memcpy(end, text.data(), text.size());
    end += text.size();
  };
  char digits[12];
  const std::string_view number(digits, std::to_chars(digits, std::end(digits), n).ptr - digits);
  put("<tr>\r\n<td><center>");
  put(number);
  put("</center></td>\r\n<td><center><img src='glyphor2.exe?gif=");
  put(number);
  put("' border=0></center></td>\r\n</tr>\r\n");
  CgiLayer::EmitText(std::string_view(row, static_cast<size_t>(end - row)));
}

void EmitSection(const Section& section) {
  using CgiLayer::EmitLine;
  EmitLine(section.heading);
  EmitLine("<table border=1>");
  EmitLine("<tr>");
  EmitLine("<th width=75>Nr</th>");
  EmitLine("<th width=75>Icon</th>");
  EmitLine("</tr>");
  for (int32_t n = section.first; n <= section.last; ++n) EmitRow(n);
  EmitLine("</table>");
}

}  // namespace

std::string VersionText() {
  Platform::VersionInfo v = Platform::ProgramVersion();
  return "\xA9 " + v.legal_notice + " V." + std::to_string(v.major) + "." +
         std::to_string(v.minor) + "." + std::to_string(v.revision);
}

void SendCataloguePage() {
  using CgiLayer::EmitLine;
  CgiLayer::BeginHtmlPage("Glyphor 2 " + VersionText());
  CgiLayer::OutputBuffer.reserve(16 * 1024 + 512);
  EmitLine("<table border=0>");
  EmitLine("<tr><td valign=top>");
  for (size_t i = 0; i < std::size(kSections); ++i) {
    if (i >= 2) EmitLine("</td><td valign=top>");
    EmitSection(kSections[i]);
  }
  EmitLine("</td></tr>");
  EmitLine("</table>");
  CgiLayer::EndHtmlPage();
}

}  // namespace Glyphor
