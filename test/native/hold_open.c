/* Test helper: holds the first open of one file until told to let it go, so a test can act
 * while a reader of that file is known to be waiting. Usage: hold_open FILE. Prints "ready" once
 * the watch is in place (or "unavailable" and exits 77 without the permission it needs), then
 * "opened" when some process opens FILE; a line on standard input lets that open (and every
 * later one) go on. Needs CAP_SYS_ADMIN for fanotify permission events. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hold_open FILE\n");
    return 2;
  }
  int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (watch < 0 || fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, argv[1]) != 0) {
    printf("unavailable\n");
    return 77;
  }
  printf("ready\n");
  fflush(stdout);
  struct fanotify_event_metadata event;
  if (read(watch, &event, sizeof event) != (ssize_t)sizeof event) return 1;
  printf("opened\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) { /* end of input lets it go as well */
  }
  struct fanotify_response allow = {event.fd, FAN_ALLOW};
  if (write(watch, &allow, sizeof allow) != (ssize_t)sizeof allow) return 1;
  close(event.fd);
  close(watch); /* no later open waits */
  return 0;
}
