// Choice of the answer from the gif field, and the GIF answer.
#include "app/handle_request.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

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

// A header line of `prefix`, the decimal `number` and `suffix`, made in
// `room` (a picture's answer is made without taking memory).
std::string_view LineWithNumber(char (&room)[64], std::string_view prefix, int32_t number,
                                std::string_view suffix) {
  char* end = std::copy(prefix.begin(), prefix.end(), room);
  end = std::to_chars(end, end + 11, number).ptr;
  end = std::copy(suffix.begin(), suffix.end(), end);
  return {room, static_cast<size_t>(end - room)};
}

void SendIcon(int32_t number) {
  using namespace CgiLayer;
  char room[64];
  ClearOutput();
  OutputBuffer.reserve(192);
  EmitLine("Status: 200 OK");
  EmitLine(LineWithNumber(room, "Content-Length: ", IconLength[number], ""));
  EmitLine("Content-type: image/gif");
  EmitLine(LineWithNumber(room, "Content-Disposition: filename=glyphor", number, ".gif"));
  if (const std::string& keep = ServerSettings().keep_line; !keep.empty()) EmitLine(keep);
  EmitConnectionClose();
  EmitLine("");
  EmitConstant(
      {reinterpret_cast<const char*>(IconBytes[number]), static_cast<size_t>(IconLength[number])});
  WriteStdoutRaw(OutputBuffer);
}

// Runs the export the field asks for, if any, and then leaves the field
// empty: the answer is the catalogue page. `exported` tells whether it ran
// one. An export on a server that turned them off fails before anything is
// written.
Errors::Failure RunExport(bool& exported) {
  exported = false;
  const std::string kind = CgiLayer::UpperCase(GifField);
  if (kind != "STORE" && kind != "PHP") return {};
  CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kExport);
  if (!ServerSettings().exports_on) return Errors::ExportsOff();
  if (Errors::Failure failure = kind == "STORE" ? StoreIconFiles() : WritePhpScript();
      Errors::Failed(failure))
    return failure;
  GifField.clear();
  exported = true;
  return {};
}

}  // namespace

Errors::Failure HandleRequest() {
  if (AnswerServicePath()) return {};
  const Settings& settings = ServerSettings();
  LoadIconStore();
  if (Errors::Failure failure = CgiLayer::FieldValue("GIF", GifField); Errors::Failed(failure))
    return failure;
  // An export's answer must not stand in for the next export request.
  bool exported;
  if (Errors::Failure failure = RunExport(exported); Errors::Failed(failure)) return failure;
  if (GifField.empty()) {
    if (!exported) CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kPage);
    return SendCataloguePage(exported ? settings.no_store_line : settings.keep_line);
  }
  if (Errors::Failure failure = CgiLayer::RequestNumber(GifField, RequestedIcon);
      Errors::Failed(failure))
    return failure;
  if (!InCatalogue(RequestedIcon)) RequestedIcon = 0;
  CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kPicture);
  SendIcon(RequestedIcon);
  return {};
}

}  // namespace Glyphor
