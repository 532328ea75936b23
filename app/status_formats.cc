// The service's status in its three forms.
#include "app/status_formats.h"

#include <cstdint>
#include <iterator>
#include <string>

namespace Glyphor {

namespace {

using CgiLayer::ServiceStatus;

// The answers' kinds, as the counts hold them.
constexpr const char* kAnswerNames[CgiLayer::kAnswerKinds] = {"picture", "page", "export", "error"};

// The bucket bounds in seconds, in the canonical form OpenMetrics asks of
// "le" values (the shortest text that reads back as the same number, with
// ".0" on a whole number), and the last, unbounded bucket.
constexpr const char* kBoundTexts[CgiLayer::kDurationBuckets] = {
    "5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
    "0.025", "0.05",   "0.1",     "0.25",   "0.5",   "1.0",    "+Inf"};
static_assert(std::size(kBoundTexts) == std::size(CgiLayer::kDurationBounds) + 1);

std::string Number(uint64_t value) {
  return std::to_string(value);
}

// A whole count of small units as a decimal number of large ones, exactly:
// `digits` decimal places.
std::string Decimal(uint64_t value, int digits) {
  uint64_t unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 10;
  std::string fraction = std::to_string(value % unit);
  return std::to_string(value / unit) + "." + std::string(digits - fraction.size(), '0') + fraction;
}

std::string StartTime(const ServiceStatus& s) {
  return Decimal(static_cast<uint64_t>(s.start_milliseconds), 3);
}

std::string DurationSum(const ServiceStatus& s) {
  return Decimal(s.duration_nanoseconds, 9);
}

uint64_t BusyWorkers(const ServiceStatus& s) {
  return s.active_requests < s.processes ? s.active_requests : s.processes;
}

uint64_t IdleWorkers(const ServiceStatus& s) {
  return s.processes - BusyWorkers(s);
}

// Lines of "name: value".
struct Lines {
  std::string text;
  void Add(const std::string& name, const std::string& value) {
    text += name;
    text += ": ";
    text += value;
    text += '\n';
  }
};

}  // namespace

std::string StatusText(const ServiceStatus& s) {
  Lines out;
  out.Add("start time", StartTime(s));
  out.Add("accepted connections", Number(s.accepted_connections));
  for (size_t k = 0; k < CgiLayer::kAnswerKinds; ++k)
    out.Add(std::string("requests ") + kAnswerNames[k], Number(s.requests[k]));
  for (const auto& [number, count] : s.errors)
    out.Add("errors " + std::to_string(number), Number(count));
  if (s.other_errors) out.Add("errors of other numbers", Number(s.other_errors));
  out.Add("request duration count", Number(s.durations[CgiLayer::kDurationBuckets - 1]));
  out.Add("request duration sum seconds", DurationSum(s));
  for (size_t b = 0; b + 1 < CgiLayer::kDurationBuckets; ++b)
    out.Add("request durations up to " + Number(CgiLayer::kDurationBounds[b]) + " microseconds",
            Number(s.durations[b]));
  out.Add("request body bytes", Number(s.body_bytes));
  out.Add("answer bytes", Number(s.answer_bytes));
  out.Add("active requests", Number(s.active_requests));
  out.Add("busy workers", Number(BusyWorkers(s)));
  out.Add("idle workers", Number(IdleWorkers(s)));
  out.Add("worker restarts", Number(s.worker_restarts));
  return out.text;
}

std::string StatusJson(const ServiceStatus& s) {
  std::string out = "{\"start_time\": " + StartTime(s);
  out += ", \"accepted_connections\": " + Number(s.accepted_connections);
  out += ", \"requests\": {";
  for (size_t k = 0; k < CgiLayer::kAnswerKinds; ++k)
    out += std::string(k ? ", \"" : "\"") + kAnswerNames[k] + "\": " + Number(s.requests[k]);
  out += "}, \"errors\": {";
  const char* separator = "";
  for (const auto& [number, count] : s.errors) {
    out += separator + ("\"" + std::to_string(number) + "\": ") + Number(count);
    separator = ", ";
  }
  if (s.other_errors) out += separator + std::string("\"other\": ") + Number(s.other_errors);
  out += "}, \"request_duration\": {\"count\": " +
         Number(s.durations[CgiLayer::kDurationBuckets - 1]) +
         ", \"sum_seconds\": " + DurationSum(s) + ", \"up_to_microseconds\": {";
  for (size_t b = 0; b + 1 < CgiLayer::kDurationBuckets; ++b)
    out += std::string(b ? ", \"" : "\"") + Number(CgiLayer::kDurationBounds[b]) +
           "\": " + Number(s.durations[b]);
  out += "}}, \"request_body_bytes\": " + Number(s.body_bytes);
  out += ", \"answer_bytes\": " + Number(s.answer_bytes);
  out += ", \"active_requests\": " + Number(s.active_requests);
  out += ", \"workers\": {\"busy\": " + Number(BusyWorkers(s)) +
         ", \"idle\": " + Number(IdleWorkers(s)) + "}";
  out += ", \"worker_restarts\": " + Number(s.worker_restarts) + "}\n";
  return out;
}

std::string StatusOpenMetrics(const ServiceStatus& s) {
  std::string out;
  // A metric family's metadata: its TYPE, UNIT (when it has one) and HELP.
  auto family = [&out](const char* name, const char* type, const char* unit, const char* help) {
    out += std::string("# TYPE ") + name + " " + type + "\n";
    if (*unit) out += std::string("# UNIT ") + name + " " + unit + "\n";
    out += std::string("# HELP ") + name + " " + help + "\n";
  };
  auto sample = [&out](const std::string& name, const std::string& value) {
    out += name + " " + value + "\n";
  };
  family("glyphor_start_time_seconds", "gauge", "seconds",
         "When the service started, in Unix time.");
  sample("glyphor_start_time_seconds", StartTime(s));
  family("glyphor_accepted_connections", "counter", "",
         "Connections accepted from the web servers.");
  sample("glyphor_accepted_connections_total", Number(s.accepted_connections));
  family("glyphor_requests", "counter", "", "Requests answered, by the kind of answer.");
  for (size_t k = 0; k < CgiLayer::kAnswerKinds; ++k)
    sample(std::string("glyphor_requests_total{answer=\"") + kAnswerNames[k] + "\"}",
           Number(s.requests[k]));
  family("glyphor_errors", "counter", "", "Error pages, by error number.");
  for (const auto& [number, count] : s.errors)
    sample("glyphor_errors_total{number=\"" + std::to_string(number) + "\"}", Number(count));
  if (s.other_errors) sample("glyphor_errors_total{number=\"other\"}", Number(s.other_errors));
  family("glyphor_request_duration_seconds", "histogram", "seconds",
         "How long requests took to answer once their body had arrived.");
  for (size_t b = 0; b < CgiLayer::kDurationBuckets; ++b)
    sample(std::string("glyphor_request_duration_seconds_bucket{le=\"") + kBoundTexts[b] + "\"}",
           Number(s.durations[b]));
  sample("glyphor_request_duration_seconds_count",
         Number(s.durations[CgiLayer::kDurationBuckets - 1]));
  sample("glyphor_request_duration_seconds_sum", DurationSum(s));
  family("glyphor_request_body_bytes", "counter", "bytes", "Bytes of request bodies.");
  sample("glyphor_request_body_bytes_total", Number(s.body_bytes));
  family("glyphor_answer_bytes", "counter", "bytes", "Bytes of answers, header lines included.");
  sample("glyphor_answer_bytes_total", Number(s.answer_bytes));
  family("glyphor_active_requests", "gauge", "", "Requests being answered now.");
  sample("glyphor_active_requests", Number(s.active_requests));
  family("glyphor_workers", "gauge", "", "Processes that serve requests, busy or idle.");
  sample("glyphor_workers{state=\"busy\"}", Number(BusyWorkers(s)));
  sample("glyphor_workers{state=\"idle\"}", Number(IdleWorkers(s)));
  family("glyphor_worker_restarts", "counter", "",
         "Workers started in place of one that ended unexpectedly.");
  sample("glyphor_worker_restarts_total", Number(s.worker_restarts));
  out += "# EOF\n";
  return out;
}

}  // namespace Glyphor
