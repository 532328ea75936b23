// Reading a request's form input: its body, as far as it declares, and the
// pairs of the body and the query string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cgi/body_bytes.h"
#include "errors/failure.h"

namespace CgiLayer {

// The POST body as it arrived; the body's pairs point into it.
extern BodyBytes RequestBody;

// How many bytes of body a request keeps: what CONTENT_LENGTH declares for a
// POST, none for any other method. A POST that declares a negative length
// fails with an invalid argument.
[[nodiscard]] Errors::Failure DeclaredBodyLength(std::string_view method, int32_t content_length,
                                                 size_t& length);
// Reads the body of a POST from the request being served and splits it when
// it is url-encoded, then splits the query string, into FormPairs, which
// starts again from its empty slot 0.
[[nodiscard]] Errors::Failure ReadFormInput();
// Forgets the body and the pairs, and gives their room back.
void ResetFormInput();

}  // namespace CgiLayer
