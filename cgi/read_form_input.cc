// Reading a request's form input, from the environment the request was
// captured into and the body it brings.
#include "cgi/read_form_input.h"

#include <string>
#include <vector>

#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "cgi/request.h"

namespace CgiLayer {

BodyBytes RequestBody;

Errors::Failure DeclaredBodyLength(std::string_view method, int32_t content_length,
                                   size_t& length) {
  length = 0;
  if (method != "POST") return {};
  if (content_length < 0) return Errors::InvalidArgument();
  length = static_cast<size_t>(content_length);
  return {};
}

// A POST's body is read as far as it declares and split when it is url-encoded;
// the query string is split for every request, after the body.
Errors::Failure ReadFormInput() {
  FormPairs.assign(1, FormPair{});
  FormSlots = 0;
  if (Captured[REQUEST_METHOD] == "POST") {
    size_t length;
    if (Errors::Failure f = DeclaredBodyLength(Captured[REQUEST_METHOD], ContentLength, length);
        Errors::Failed(f))
      return f;
    CurrentRequest().read_body(RequestBody, length);
    if (UpperCase(Captured[CONTENT_TYPE]).find("WWW-FORM-URLENCODED") != std::string::npos) {
      if (Errors::Failure f = SplitPairs({RequestBody.data(), RequestBody.size()});
          Errors::Failed(f))
        return f;
    }
  }
  return SplitPairs(Captured[QUERY_STRING]);
}

void ResetFormInput() {
  std::vector<FormPair>().swap(FormPairs);
  FormSlots = 0;
  BodyBytes().swap(RequestBody);
}

}  // namespace CgiLayer
