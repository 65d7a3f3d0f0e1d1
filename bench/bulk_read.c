/*
 * The C side of bench/pyvisa: bulk reads without pyvisa.
 *
 *   bulk_read serve SIZE
 *       a plain TCP server on 127.0.0.1 (port chosen by the system, printed
 *       as "ready PORT"): for every line a client sends, SIZE bytes from one
 *       buffer; ends when its standard input closes.
 *   bulk_read tcp PORT SIZE ROUNDS
 *       the plain client: a line, then SIZE bytes read into one buffer.
 *   bulk_read visa RESOURCE SIZE ROUNDS
 *       our C API: "TEST:BLOC? SIZE" written, the whole block read with one
 *       viRead into one buffer (the library loops below it).
 *   bulk_read query RESOURCE COUNT
 *       COUNT "*IDN?" queries through our C API, for the per-query figure.
 *
 * The readers print the median of their rounds: MB/s (10^6 bytes a second)
 * for reads, microseconds for queries.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <visa.h>

enum { kMaxRounds = 10000, kLineMax = 64 };

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof values[0], by_value);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int serve(size_t size) {
  char* data = malloc(size);
  if (data == NULL) return 1;
  memset(data, 'x', size);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    perror("bulk_read serve");
    return 1;
  }
  printf("ready %u\n", ntohs(address.sin_port));
  fflush(stdout);
  struct pollfd watched[2] = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
  int client = -1;
  for (;;) {
    watched[1].fd = client >= 0 ? client : listener;
    if (poll(watched, 2, -1) < 0) return 1;
    if (watched[0].revents != 0) return 0;
    if (watched[1].revents == 0) continue;
    if (client < 0) {
      client = accept(listener, NULL, NULL);
      continue;
    }
    char line[kLineMax];
    const ssize_t got = recv(client, line, sizeof line, 0);
    if (got <= 0) {
      close(client);
      client = -1;
      continue;
    }
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += (size_t)n;
    }
  }
}

static int read_tcp(int port, size_t size, int rounds, double* mb_s) {
  char* buffer = malloc(size);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  if (buffer == NULL || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (int round = 0; round < rounds; ++round) {
    const double start = now_s();
    if (send(fd, "x\n", 2, 0) != 2) return 1;
    for (size_t got = 0; got < size;) {
      const ssize_t n = recv(fd, buffer + got, size - got, 0);
      if (n <= 0) return 1;
      got += (size_t)n;
    }
    mb_s[round] = (double)size / (now_s() - start) / 1e6;
  }
  close(fd);
  free(buffer);
  return 0;
}

static int open_session(const char* resource, ViSession* manager, ViSession* session) {
  ViStatus status = viOpenDefaultRM(manager);
  if (status < VI_SUCCESS) return 1;
  status = viOpen(*manager, (ViRsrc)resource, VI_NULL, 5000, session);
  if (status < VI_SUCCESS) {
    fprintf(stderr, "viOpen %s: 0x%08lX\n", resource, (unsigned long)(ViUInt32)status);
    return 1;
  }
  viSetAttribute(*session, VI_ATTR_TMO_VALUE, 10000);
  /* The block holds no newline: a read ends on the one after it, also over a
     raw socket, which has no END. */
  viSetAttribute(*session, VI_ATTR_TERMCHAR_EN, VI_TRUE);
  return 0;
}

static int read_visa(const char* resource, size_t size, int rounds, double* mb_s) {
  ViSession manager;
  ViSession session;
  if (open_session(resource, &manager, &session) != 0) return 1;
  char command[kLineMax];
  snprintf(command, sizeof command, "TEST:BLOC? %zu\n", size);
  /* The header (at most "#9" and nine digits) and the newline. */
  const size_t capacity = size + 16;
  unsigned char* buffer = malloc(capacity);
  if (buffer == NULL) return 1;
  for (int round = 0; round < rounds; ++round) {
    const double start = now_s();
    ViUInt32 count = 0;
    if (viWrite(session, (ViBuf)command, (ViUInt32)strlen(command), &count) < VI_SUCCESS) return 1;
    const ViStatus status = viRead(session, buffer, (ViUInt32)capacity, &count);
    if (status < VI_SUCCESS || count < size) {
      fprintf(stderr, "viRead: 0x%08lX, %lu bytes\n", (unsigned long)(ViUInt32)status,
              (unsigned long)count);
      return 1;
    }
    mb_s[round] = (double)size / (now_s() - start) / 1e6;
  }
  free(buffer);
  viClose(session);
  viClose(manager);
  return 0;
}

static int queries(const char* resource, int count, double* us) {
  ViSession manager;
  ViSession session;
  if (open_session(resource, &manager, &session) != 0) return 1;
  char reply[256];
  for (int i = 0; i < count; ++i) {
    const double start = now_s();
    ViUInt32 done = 0;
    if (viWrite(session, (ViBuf) "*IDN?\n", 6, &done) < VI_SUCCESS ||
        viRead(session, (ViBuf)reply, sizeof reply, &done) < VI_SUCCESS) {
      return 1;
    }
    us[i] = (now_s() - start) * 1e6;
  }
  viClose(session);
  viClose(manager);
  return 0;
}

int main(int argc, char** argv) {
  static double values[kMaxRounds];
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(strtoul(argv[2], NULL, 10));
  if (argc == 5 && strcmp(argv[1], "tcp") == 0) {
    const int rounds = atoi(argv[4]);
    if (rounds < 1 || rounds > kMaxRounds) return 2;
    if (read_tcp(atoi(argv[2]), strtoul(argv[3], NULL, 10), rounds, values) != 0) return 1;
    printf("%.1f\n", median(values, rounds));
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "visa") == 0) {
    const int rounds = atoi(argv[4]);
    if (rounds < 1 || rounds > kMaxRounds) return 2;
    if (read_visa(argv[2], strtoul(argv[3], NULL, 10), rounds, values) != 0) return 1;
    printf("%.1f\n", median(values, rounds));
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "query") == 0) {
    const int count = atoi(argv[3]);
    if (count < 1 || count > kMaxRounds) return 2;
    if (queries(argv[2], count, values) != 0) return 1;
    printf("%.1f\n", median(values, count));
    return 0;
  }
  fprintf(stderr,
          "usage: bulk_read serve SIZE | tcp PORT SIZE ROUNDS | visa RESOURCE SIZE ROUNDS |"
          " query RESOURCE COUNT\n");
  return 2;
}
