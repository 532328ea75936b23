// The HTML catalogue of every picture, in six sections.
#include "app/catalogue_page.h"

#include <string>
#include <string_view>

#include "build_constants.h"
#include "cgi/response_output.h"
#include "icons/catalogue_ranges.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

// The catalogue's groups in page order: Smilies, Text, Windows, Markierungen,
// Extra 10x10, Sweetie. The outer table's first cell holds the first two.
constexpr size_t kPageOrder[] = {0, 5, 1, 2, 3, 4};
static_assert(std::size(kPageOrder) == std::size(kCatalogueRanges));

// The page's tables never change, so the compiler lays them out once and
// every answer sends them from where they lie. Written line by line, as EmitLine
// would write them.
struct TablesText {
  char bytes[16 * 1024];
  size_t size;

  constexpr void Put(std::string_view text) {
    for (char c : text) bytes[size++] = c;
  }
  constexpr void PutLine(std::string_view text) {
    Put(text);
    Put("\r\n");
  }
  constexpr void PutNumber(int32_t n) {
    char digits[10];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (count > 0) bytes[size++] = digits[--count];
  }
};

constexpr TablesText LayOutTables() {
  TablesText t{};
  t.PutLine("<table border=0>");
  t.PutLine("<tr><td valign=top>");
  for (size_t i = 0; i < std::size(kPageOrder); ++i) {
    const CatalogueRange& section = kCatalogueRanges[kPageOrder[i]];
    if (i >= 2) t.PutLine("</td><td valign=top>");
    t.Put("<h2>");
    t.Put(section.heading);
    t.PutLine("</h2>");
    t.PutLine("<table border=1>");
    t.PutLine("<tr>");
    t.PutLine("<th width=75>Nr</th>");
    t.PutLine("<th width=75>Icon</th>");
    t.PutLine("</tr>");
    for (int32_t n = section.first; n <= section.last; ++n) {
      t.PutLine("<tr>");
      t.Put("<td><center>");
      t.PutNumber(n);
      t.PutLine("</center></td>");
      t.Put("<td><center><img src='" GLYPHOR_PROGRAM_NAME "?gif=");
      t.PutNumber(n);
      t.PutLine("' border=0></center></td>");
      t.PutLine("</tr>");
    }
    t.PutLine("</table>");
  }
  t.PutLine("</td></tr>");
  t.PutLine("</table>");
  return t;
}

constexpr TablesText kTables = LayOutTables();

std::string VersionText(const Platform::VersionInfo& v) {
  return "\xA9 " + v.legal_notice + " V." + std::to_string(v.major) + "." +
         std::to_string(v.minor) + "." + std::to_string(v.revision);
}

}  // namespace

Errors::Failure SendCataloguePage(std::string_view header_line) {
  Platform::VersionInfo version;
  if (Errors::Failure failure = Platform::ProgramVersion(version); Errors::Failed(failure))
    return failure;
  CgiLayer::BeginHtmlPage("Glyphor 2 " + VersionText(version), header_line);
  CgiLayer::EmitConstant(std::string_view(kTables.bytes, kTables.size));
  CgiLayer::EndHtmlPage();
  return {};
}

}  // namespace Glyphor
