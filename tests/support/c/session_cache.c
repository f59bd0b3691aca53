// A program that keeps every session record it makes: its memory grows in the brk
// heap through cache_session_record. usage: session_cache [records [per_tick]]
// Without a count it adds per_tick records (1 KB each) every 10 ms until it holds
// 1 GB; with one it makes that many at once. Then it prints "ready" and waits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct record {
  struct record* next;
  char payload[1000];
};
static struct record* head;

__attribute__((noinline)) void cache_session_record(long i) {
  struct record* r = malloc(sizeof *r);
  if (r == NULL) return;
  memset(r->payload, (int)i, sizeof r->payload);
  r->next = head;
  head = r;
}

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 0;
  const long perTick = argc > 2 ? atol(argv[2]) : 200;
  const long limit = count > 0 ? count : 1000000;
  for (long i = 0; i < limit; ++i) {
    cache_session_record(i);
    if (count == 0 && i % perTick == 0) usleep(10000);
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
