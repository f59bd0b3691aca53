// A program that keeps every session record it makes: its memory grows in the brk
// heap through cache_session_record, which spends its time checksumming each 1 KB
// record (some tens of MB a second). usage: session_cache [records]
// Without a count it goes on until it holds 1 GB. Then it prints "ready" and waits.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

struct record {
  struct record* next;
  unsigned char payload[1000];
};
static struct record* head;

__attribute__((noinline)) void cache_session_record(long i) {
  struct record* r = malloc(sizeof *r);
  if (r == NULL) return;
  for (int j = 0; j < (int)sizeof r->payload; ++j) r->payload[j] = (unsigned char)(i + j);
  for (int round = 0; round < 48; ++round)
    for (int j = 0; j < (int)sizeof r->payload; ++j)
      r->payload[j] = (unsigned char)(r->payload[j] * 31 + j + round);
  r->next = head;
  head = r;
}

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 1000000;
  for (long i = 0; i < count; ++i) cache_session_record(i);
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
