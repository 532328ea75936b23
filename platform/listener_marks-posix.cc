// The marks of listening sockets (listener_marks-posix.h).
#include "platform/listener_marks-posix.h"

#include <algorithm>

#include "platform/handed_on-posix.h"

namespace Platform {

namespace {

// Made on first use: a CGI process never touches them.
std::vector<int>& Marked(ListenerMark mark) {
  // There is one list per mark, indexed by the enum's value; kListenerMarks holds every mark, so
  // its size gives the array's length.
  static std::vector<int> marked[std::size(kListenerMarks)];
  return marked[static_cast<size_t>(mark)];
}

}  // namespace

void MarkListener(int fd, ListenerMark mark) {
  // A descriptor is listed at most once for each mark; the check is a linear search.
  if (!HasMark(fd, mark)) Marked(mark).push_back(fd);
}

bool HasMark(int fd, ListenerMark mark) {
  const std::vector<int>& marked = Marked(mark);
  return std::find(marked.begin(), marked.end(), fd) != marked.end();
}

const char* HandedOnMarkVariable(ListenerMark mark) {
  // Every mark other than kHttp gets the variable of kOwn.
  return mark == ListenerMark::kHttp ? "GLYPHOR_INHERITED_HTTP" : "GLYPHOR_INHERITED_OWN";
}

std::string MarkedListenersText(const std::vector<int>& listeners, ListenerMark mark) {
  std::vector<int> marked;
  for (int fd : listeners)
    if (HasMark(fd, mark)) marked.push_back(fd);
  return DescriptorsText(marked);
}

// Each variable is taken out of the environment, whether or not it names this process.
void TakeHandedOnMarks() {
  for (ListenerMark mark : kListenerMarks)
    for (int fd : TakeHandedOnDescriptors(HandedOnMarkVariable(mark))) MarkListener(fd, mark);
}

}  // namespace Platform
