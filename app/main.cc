#include "cgi/cgi_layer.h"

int main() {
  CgiLayer::CgiMain();
}
