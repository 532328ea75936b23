// The error page that answers every failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CgiLayer {

// The failure's text on the page: its description and its number.
extern std::string ErrorText;

// ErrorText for a failure: its description, " Error Number = " and its
// number, with a blank before a number that is not negative.
void SetErrorText(int32_t number, std::string_view description);

// Writes the error page in place of whatever the answer held: rewinds the
// output first and cuts it after the page.
void ShowInternalError();

// A header line that every error page carries from now on, such as
// "Cache-Control: no-store"; empty (the default) for none. Set at start-up:
// a request can fail before the application runs.
void SetErrorPageHeader(std::string_view line);

}  // namespace CgiLayer
