// The error page that answers every failure.
#pragma once

#include <string>

namespace CgiLayer {

// The failure's text on the page: its description and its number.
extern std::string ErrorText;

// Writes the error page in place of whatever the answer held: rewinds the
// output first and cuts it after the page.
void ShowInternalError();

}  // namespace CgiLayer
