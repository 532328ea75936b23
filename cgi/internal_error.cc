// The error page that answers every failure.
#include "cgi/internal_error.h"

#include <charconv>
#include <new>

#include "cgi/environment.h"
#include "cgi/response_output.h"

namespace CgiLayer {

std::string ErrorText;

namespace {

std::string g_header_line;

constexpr std::string_view kNumberLabel = " Error Number = ";

// The page's lines around the texts put into it, each with its line end.
constexpr std::string_view kHeadingStart = "<H1>Error in ";
constexpr std::string_view kHeadingEnd = "</H1>\r\n";
constexpr std::string_view kIntroduction = "The following internal error has occurred:\r\n";
constexpr std::string_view kTextStart = "<PRE>";
constexpr std::string_view kTextEnd = "</PRE>\r\n";
constexpr std::string_view kPlea[] = {
    "<I>Please</I> note what you were doing when this problem occurred, \r\n",
    "so we can identify and correct it. Write down the Web page you were \r\n",
    "using, any data you may have entered into a form or search box, \r\n",
    "and anything else that may help us duplicate the problem.\r\n",
    "Then contact the administrator of this service: \r\n",
};
constexpr std::string_view kLinkStart = "<A HREF=\"mailto:";
constexpr std::string_view kLinkEnd = "\">\r\n";
constexpr std::string_view kAddressStart = "<ADDRESS>&lt;";
constexpr std::string_view kAddressEnd = "&gt;</ADDRESS></A>\r\n";
// The frame's lines (BeginHtmlPage, EndHtmlPage) with room to spare.
constexpr size_t kFrameBytes = 160;

constexpr size_t FixedBytes() {
  size_t bytes = kFrameBytes + kHeadingStart.size() + kHeadingEnd.size() + kIntroduction.size() +
                 kTextStart.size() + kTextEnd.size() + kLinkStart.size() + kLinkEnd.size() +
                 kAddressStart.size() + kAddressEnd.size();
  for (std::string_view line : kPlea) bytes += line.size();
  return bytes;
}

// Inside the error page a failure (no memory left) abandons only the
// statement it happens in.
template <typename Statement>
void Tolerate(Statement statement) {
  try {
    statement();
  } catch (const std::bad_alloc&) {
  }
}

// A line of the page from its pieces: the whole line, or none of it.
template <typename Pieces>
void Line(Pieces pieces) {
  const size_t before = OutputBuffer.size();
  try {
    pieces();
  } catch (const std::bad_alloc&) {
    if (OutputBuffer.size() > before) OutputBuffer.resize(before);
  }
}

}  // namespace

void SetErrorPageHeader(std::string_view line) {
  g_header_line = line;
}

void SetErrorText(int32_t number, std::string_view description) {
  char digits[12];
  const size_t count =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
  ErrorText.clear();
  ErrorText.reserve(description.size() + kNumberLabel.size() + 1 + count);
  ErrorText += description;
  ErrorText += kNumberLabel;
  if (number >= 0) ErrorText += ' ';
  ErrorText.append(digits, count);
}

// The whole page fits in the room reserved first: no statement after that
// one needs more memory.
void ShowInternalError() {
  RewindOutput();
  const std::string& script = Captured[SCRIPT_NAME];
  Tolerate([&] {
    OutputBuffer.reserve(FixedBytes() + g_header_line.size() + script.size() + ErrorText.size() +
                         2 * AdminAddress.size());
  });
  Tolerate([] { BeginHtmlPage("Internal Error", g_header_line); });
  Line([&] {
    EmitText(kHeadingStart);
    EmitText(script);
    EmitText(kHeadingEnd);
  });
  Line([] { EmitText(kIntroduction); });
  Line([] {
    EmitText(kTextStart);
    EmitText(ErrorText);
    EmitText(kTextEnd);
  });
  for (std::string_view line : kPlea) Line([line] { EmitText(line); });
  Line([] {
    EmitText(kLinkStart);
    EmitText(AdminAddress);
    EmitText(kLinkEnd);
  });
  Line([] {
    EmitText(kAddressStart);
    EmitText(AdminAddress);
    EmitText(kAddressEnd);
  });
  Tolerate([] { EndHtmlPage(); });
  CutOutput();
}

}  // namespace CgiLayer
