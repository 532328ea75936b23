// Makes a TCP listening socket ignore new connections while it still takes
// those already made, on Linux, so that a stop can empty its listen queue
// and then close it with nothing in it. Used by connection_loop-posix.cc.
#pragma once

namespace Platform {

// From now on the opening segment (SYN) of a new connection to `listener`
// is dropped: the client sends it again about a second later, and then
// finds the socket closed and is refused, its request never sent. A
// connection whose opening was answered already still comes into the
// queue; the connections taken from it inherit the filter, which lets
// every other segment through. Nothing for a socket that is not TCP (a Unix
// socket), or when the kernel refuses the filter.
void IgnoreNewConnections(int listener);

// Takes the filter off again (or, where it cannot be taken off, puts one
// that keeps everything in its place): for a socket passed to the program
// by one that held it through the stop of an earlier program on it.
void TakeNewConnectionsAgain(int listener);

}  // namespace Platform
