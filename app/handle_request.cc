// Choice of the answer from the gif field, and the GIF answer.
#include "app/handle_request.h"

#include "app/catalogue_page.h"
#include "app/icon_export.h"
#include "app/php_export.h"
#include "app/service_paths.h"
#include "app/settings.h"
#include "cgi/form_input.h"
#include "cgi/leading_number.h"
#include "cgi/response_output.h"
#include "cgi/service_counters.h"
#include "errors/failure.h"
#include "icons/catalogue_ranges.h"
#include "icons/icon_store.h"

namespace Glyphor {

namespace {

// The value of the selecting form field, and the icon that answers it.
std::string GifField;
int32_t RequestedIcon;

// An export on a server that turned them off fails before anything is written.
void RequireExports() {
  if (!ServerSettings().exports_on)
    Errors::Raise(Errors::kExportsOff, "Exports are turned off on this server.");
}

void SendIcon(int32_t number) {
  using namespace CgiLayer;
  const std::string n = std::to_string(number);
  ClearOutput();
  OutputBuffer.reserve(192);
  EmitLine("Status: 200 OK");
  EmitLine("Content-Length: " + std::to_string(IconLength[number]));
  EmitLine("Content-type: image/gif");
  EmitLine("Content-Disposition: filename=glyphor" + n + ".gif");
  if (const std::string& keep = ServerSettings().keep_line; !keep.empty()) EmitLine(keep);
  EmitConnectionClose();
  EmitLine("");
  EmitConstant(
      {reinterpret_cast<const char*>(IconBytes[number]), static_cast<size_t>(IconLength[number])});
  WriteStdoutRaw(OutputBuffer);
}

// Runs the export the field asks for, if any, and then leaves the field
// empty: the answer is the catalogue page. Returns whether it ran one.
bool RunExport() {
  const std::string kind = CgiLayer::UpperCase(GifField);
  if (kind != "STORE" && kind != "PHP") return false;
  CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kExport);
  RequireExports();
  if (kind == "STORE") {
    StoreIconFiles();
  } else {
    WritePhpScript();
  }
  GifField.clear();
  return true;
}

}  // namespace

void HandleRequest() {
  if (AnswerServicePath()) return;
  const Settings& settings = ServerSettings();
  LoadIconStore();
  if (const Errors::Failure f = CgiLayer::FieldValue("GIF", GifField); Errors::Failed(f))
    Errors::Raise(f.number, f.description);
  // An export's answer must not stand in for the next export request.
  const bool exported = RunExport();
  if (GifField.empty()) {
    if (!exported) CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kPage);
    SendCataloguePage(exported ? settings.no_store_line : settings.keep_line);
    return;
  }
  RequestedIcon = CgiLayer::RoundToInt32(CgiLayer::LeadingNumber(GifField));
  if (!InCatalogue(RequestedIcon)) RequestedIcon = 0;
  CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kPicture);
  SendIcon(RequestedIcon);
}

}  // namespace Glyphor
