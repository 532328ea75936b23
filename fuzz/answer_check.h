// The answers a request may get, checked byte for byte by the fuzz targets.
#pragma once

#include <string>

namespace AnswerCheck {

// Shows the start of `answer` with the reason, and aborts.
[[noreturn]] void Fail(const char* why, const std::string& answer);

// Aborts unless `page` is the catalogue page: its frame and a link to every
// picture.
void CheckCataloguePage(const std::string& page);

// The catalogue page as a request in memory gets it (its CGI answer, header
// lines included), checked by CheckCataloguePage.
std::string ServedCataloguePage();

struct Expected {
  std::string catalogue_page;  // the answer to a request without fields
  std::string script_name;     // the request's SCRIPT_NAME, which the error page shows
  bool connection_close;       // a picture answer asks to close the client's connection
};

// Aborts unless `answer` is exactly one of: the GIF answer of a catalogue
// picture, the catalogue page, or the error page for a failure the program
// knows; an answer that may follow an export must leave no temporary file
// beside the program.
void CheckAnswer(const std::string& answer, const Expected& expected);

// Aborts unless the request's error-log text goes with its answer: one line of
// printable ASCII for an error page, nothing for any other answer.
void CheckLog(const std::string& answer, const std::string& log);

}  // namespace AnswerCheck
