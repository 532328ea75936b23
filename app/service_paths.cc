// The ping and the status page.
#include "app/service_paths.h"

#include <string>
#include <string_view>

#include "app/settings.h"
#include "app/status_formats.h"
#include "cgi/environment.h"
#include "cgi/response_output.h"
#include "cgi/service_counters.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

// A small answer that no cache keeps.
void SendText(std::string_view content_type, const std::string& body) {
  using namespace CgiLayer;
  ClearOutput();
  EmitLine("Status: 200 OK");
  EmitText("Content-Type: ");
  EmitLine(content_type);
  EmitLine("Cache-Control: no-store");
  EmitLine("");
  EmitText(body);
  WriteStdoutRaw(OutputBuffer);
}

// The form the query asks for: "json" or "openmetrics", each with or
// without "=" (as Prometheus's scrape parameters write it); anything else
// is the text.
void SendStatus() {
  const std::string& query = CgiLayer::Captured[CgiLayer::QUERY_STRING];
  const CgiLayer::ServiceStatus status = CgiLayer::ReadServiceStatus();
  if (query == "json" || query == "json=") {
    SendText("application/json", StatusJson(status));
  } else if (query == "openmetrics" || query == "openmetrics=") {
    SendText("application/openmetrics-text; version=1.0.0; charset=utf-8",
             StatusOpenMetrics(status));
  } else {
    SendText("text/plain", StatusText(status));
  }
}

}  // namespace

void PrepareServiceStatus() {
  if (ServerSettings().status_path.empty() || CgiLayer::StartServiceCounters()) return;
  Platform::Say("no memory for the counters of GLYPHOR_STATUS_PATH: the status is off");
}

bool AnswerServicePath() {
  const Settings& settings = ServerSettings();
  if (settings.ping_path.empty() && settings.status_path.empty()) return false;
  const std::string& path = CgiLayer::Captured[CgiLayer::SCRIPT_NAME];
  if (!settings.ping_path.empty() && path == settings.ping_path) {
    CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kNotCounted);
    SendText("text/plain", "pong\n");
    return true;
  }
  // In CGI mode nothing is counted, and the path is an ordinary request.
  if (!settings.status_path.empty() && path == settings.status_path &&
      CgiLayer::ServiceCountersOn()) {
    CgiLayer::CountAnswerAs(CgiLayer::AnswerKind::kNotCounted);
    SendStatus();
    return true;
  }
  return false;
}

}  // namespace Glyphor
