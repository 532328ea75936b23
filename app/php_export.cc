// Export of a PHP script that serves the same pictures by the same field.
#include "app/php_export.h"

#include <string>

#include "icons/catalogue_ranges.h"
#include "icons/icon_store.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

std::string IconByteList(int32_t n) {
  std::string list;
  list.reserve(static_cast<size_t>(IconLength[n]) * 5);
  for (int32_t i = 0; i < IconLength[n]; ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(IconBytes[n][i]);
  }
  return list;
}

}  // namespace

Errors::Failure WritePhpScript() {
  std::string directory;
  if (Errors::Failure failure = Platform::ProgramDirectory(directory); Errors::Failed(failure))
    return failure;
  std::string script;
  auto line = [&script](const std::string& text) {
    script += text;
    script += "\r\n";
  };
  line("<?PHP");
  line("if(isset($_GET)) { $_POST = array_merge($_POST, $_GET); }");
  line("$_POST = array_change_key_case($_POST, CASE_LOWER);");
  line("$output = '';");
  line("$grafik = array (" + IconByteList(0) + ");");
  // An absent field selects no case and keeps icon 0, without a warning.
  line("switch(isset($_POST['gif']) ? $_POST['gif'] : '')");
  line("{");
  for (const CatalogueRange& range : kCatalogueRanges) {
    for (int32_t n = range.first; n <= range.last; ++n) {
      if (n == 0) continue;  // icon 0 is the array set before the switch
      line("case " + std::to_string(n) + ":");
      line("  $grafik = array (" + IconByteList(n) + ");");
      line("break;");
    }
  }
  line("}");
  line("for($i=0; $i < count($grafik); $i++) { $output = $output . chr($grafik[$i]); }");
  line("header('Content-type: image/gif');");
  // The answer is the picture's bytes and nothing after them.
  line("echo $output;");
  line("?>");
  return Platform::ReplaceFile(Platform::JoinPath(directory, "glyphor.php"), script);
}

}  // namespace Glyphor
