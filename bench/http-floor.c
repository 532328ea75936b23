// A floor for HTTP servers on kept connections: PROCESSES processes on
// one listening socket on 127.0.0.1:PORT, each answering every read with the
// bytes of ANSWER_FILE, whatever was read (wrk sends one request at a time
// on a connection). The processes share the listener as the program's
// workers do: each watches it with EPOLLEXCLUSIVE, accepts one connection
// per wake and then goes to the back of the queue of waiting processes.
//
//     http-floor PORT PROCESSES ANSWER_FILE
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static char answer[1 << 16];
static size_t answer_size;

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: http-floor PORT PROCESSES ANSWER_FILE\n");
    return 64;
  }
  const int port = atoi(argv[1]), processes = atoi(argv[2]);
  FILE* file = fopen(argv[3], "rb");
  if (!file) {
    perror(argv[3]);
    return 66;
  }
  answer_size = fread(answer, 1, sizeof answer, file);
  fclose(file);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    perror("listen");
    return 71;
  }
  for (int i = 1; i < processes; ++i)
    if (fork() == 0) break;

  const int epoll = epoll_create1(0);
  struct epoll_event watch = {.events = EPOLLIN | (processes > 1 ? EPOLLEXCLUSIVE : 0),
                              .data.fd = listener};
  int watching = 0;
  static char buffer[1 << 16];
  struct epoll_event ready[64];
  for (;;) {
    if (!watching) watching = epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &watch) == 0;
    const int count = epoll_wait(epoll, ready, 64, -1);
    for (int k = 0; k < count; ++k) {
      const int fd = ready[k].data.fd;
      if (fd == listener) {
        const int connection = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
        if (connection < 0) continue;
        if (processes > 1) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, listener, NULL);
          watching = 0;
        }
        struct epoll_event in = {.events = EPOLLIN, .data.fd = connection};
        epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &in);
        continue;
      }
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
        close(fd);
        continue;
      }
      send(fd, answer, answer_size, MSG_NOSIGNAL);
    }
  }
}
