// The meta-variables of a request held in memory (FastCGI): each is the last
// value of its exact name among the request's variables, or the empty text.
#include "cgi/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cgi/memory_request.h"

using namespace CgiLayer;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// What the application finds captured when the request is served in memory.
std::vector<std::string> seen;

std::vector<std::string> CapturedFrom(const Params& params) {
  MemoryRequest request;
  request.params.assign(params.begin(), params.end());
  ServeMemoryRequest(request, [] {
    seen.assign(std::begin(Captured), std::end(Captured));
    return Errors::Failure{};
  });
  return seen;
}

// Every name is found, whatever the order and among other variables.
TEST(MetaVariablesInMemory, EveryNameFound) {
  for (bool reversed : {false, true}) {
    Params params = {{"DOCUMENT_ROOT", "/srv"}, {"HTTPS", ""}};
    for (int i = 0; i < kMetaVariableCount; ++i) {
      int k = reversed ? kMetaVariableCount - 1 - i : i;
      params.push_back({kMetaVariableNames[k], "value " + std::to_string(k)});
      params.push_back({"X_" + std::to_string(k), "other"});
    }
    std::vector<std::string> captured = CapturedFrom(params);
    for (int i = 0; i < kMetaVariableCount; ++i)
      EXPECT_EQ(captured[i], "value " + std::to_string(i)) << kMetaVariableNames[i];
  }
}

TEST(MetaVariablesInMemory, ExactNameAndLastValue) {
  struct Case {
    const char* what;
    Params params;
    MetaVariable variable;
    std::string expected;
  } cases[] = {
      {"last value counts", {{"QUERY_STRING", "a"}, {"QUERY_STRING", "b"}}, QUERY_STRING, "b"},
      {"an empty last value counts",
       {{"QUERY_STRING", "a"}, {"QUERY_STRING", ""}},
       QUERY_STRING,
       ""},
      {"absent", {{"REQUEST_METHOD", "GET"}}, QUERY_STRING, ""},
      {"no variables", {}, SCRIPT_NAME, ""},
      // Same length, first and last letters as REMOTE_ADDR.
      {"a near name", {{"REMOTE_USER", "u"}, {"REMOTE_AXXR", "x"}}, REMOTE_ADDR, ""},
      {"the near name's own value", {{"REMOTE_ADDR", "a"}, {"REMOTE_USER", "u"}}, REMOTE_USER, "u"},
      {"lower case", {{"query_string", "a"}}, QUERY_STRING, ""},
      {"a prefix and a longer name",
       {{"QUERY_STRIN", "a"}, {"QUERY_STRINGS", "b"}},
       QUERY_STRING,
       ""},
      {"an empty name", {{"", "x"}}, QUERY_STRING, ""},
      {"a value with a NUL byte",
       {{"SCRIPT_NAME", std::string("/a\0b", 4)}},
       SCRIPT_NAME,
       std::string("/a\0b", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(CapturedFrom(c.params)[c.variable], c.expected) << c.what;
}

}  // namespace
