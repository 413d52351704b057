// A link between two network namespaces that drops and delays packets.
//
//   packet_link --a NS_FILE --b NS_FILE [--name DEV] [--delay-ms D] [--jitter-ms J]
//               [--loss PERCENT] [--seed N]
//
// Opens a TUN device named DEV (default link0) in each namespace (NS_FILE: a network
// namespace's file, e.g. /proc/PID/ns/net) and forwards every IP packet that one side's kernel
// sends out of its device into the other side's device. Each packet is held for the one-way
// delay D plus, with jitter, a uniformly random extra in [0, J], and is dropped with the given
// probability (in percent) instead. A value "X/Y" sets the a->b direction to X and b->a to Y.
// Packets leave in the order they are due, so with jitter they may overtake one another, as
// on a real link whose packets take different paths. The devices come up without addresses:
// the caller gives them theirs once "ready" is printed on standard output.
//
// One thread waits in ppoll for either device or for the next packet's due time (no busy
// loop). It ends on SIGTERM or SIGINT, or when its parent dies, and prints on standard error
// what it forwarded, dropped and could not hold. Built by bench/link/build.py with cc -O2.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

// What the link holds at most, both directions together. Without a rate limit the queue is
// only what is in flight (the windows of the connections over one delay), far below this; past
// it a packet is dropped and counted apart from the random losses.
#define MAX_HELD (1u << 18)
// Packets read from one device before the other gets its turn.
#define READ_BURST 256
#define MAX_PACKET 65536

struct direction {
  const char* name;
  int in_fd, out_fd;
  uint64_t delay_ns, jitter_ns;
  double loss;  // probability, 0..1
  uint64_t packets, forwarded, lost, overflow, write_errors;
};

struct held {
  uint64_t due_ns, seq;  // seq keeps packets due at the same time in the order they came
  struct direction* dir;
  uint32_t len;
  unsigned char* data;
};

static struct held* heap;
static size_t heap_len;
static uint64_t next_seq;
static volatile sig_atomic_t stopping;
static uint64_t rng_state;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

// splitmix64: small, fast and repeatable from a seed, which is all a link's coin needs.
static uint64_t next_random(void) {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

static double uniform01(void) {
  return (double)(next_random() >> 11) * 0x1.0p-53;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int earlier(const struct held* x, const struct held* y) {
  return x->due_ns < y->due_ns || (x->due_ns == y->due_ns && x->seq < y->seq);
}

static void heap_push(struct held h) {
  size_t i = heap_len++;
  heap[i] = h;
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!earlier(&heap[i], &heap[parent])) break;
    struct held t = heap[i];
    heap[i] = heap[parent];
    heap[parent] = t;
    i = parent;
  }
}

static struct held heap_pop(void) {
  struct held top = heap[0];
  heap[0] = heap[--heap_len];
  size_t i = 0;
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_len && earlier(&heap[l], &heap[m])) m = l;
    if (r < heap_len && earlier(&heap[r], &heap[m])) m = r;
    if (m == i) break;
    struct held t = heap[i];
    heap[i] = heap[m];
    heap[m] = t;
    i = m;
  }
  return top;
}

// A TUN device named `name` in the network namespace of `ns_file`; this thread is left in
// that namespace, which does not matter once both devices are open.
static int open_tun_in(const char* ns_file, const char* name) {
  int ns = open(ns_file, O_RDONLY | O_CLOEXEC);
  if (ns < 0) {
    fprintf(stderr, "packet_link: %s: %s\n", ns_file, strerror(errno));
    return -1;
  }
  if (setns(ns, CLONE_NEWNET) != 0) {
    fprintf(stderr, "packet_link: entering %s: %s\n", ns_file, strerror(errno));
    close(ns);
    return -1;
  }
  close(ns);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "packet_link: /dev/net/tun: %s\n", strerror(errno));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    fprintf(stderr, "packet_link: creating %s in %s: %s\n", name, ns_file, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// "X" sets both directions, "X/Y" a->b to X and b->a to Y. Returns 0 when the text is that.
static int parse_pair(const char* text, double* ab, double* ba) {
  char* end;
  errno = 0;
  *ab = strtod(text, &end);
  if (errno || end == text || *ab < 0) return -1;
  if (*end == '\0') {
    *ba = *ab;
    return 0;
  }
  if (*end != '/') return -1;
  const char* second = end + 1;
  *ba = strtod(second, &end);
  if (errno || end == second || *end != '\0' || *ba < 0) return -1;
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: packet_link --a NS_FILE --b NS_FILE [--name DEV] [--delay-ms D[/D]] "
          "[--jitter-ms J[/J]] [--loss PERCENT[/PERCENT]] [--seed N]\n");
  return 2;
}

// Reads what `d`'s device has (up to a burst) and holds or drops each packet.
static void take_in(struct direction* d, unsigned char* buf) {
  for (int i = 0; i < READ_BURST; i++) {
    ssize_t n = read(d->in_fd, buf, MAX_PACKET);
    if (n <= 0) return;  // EAGAIN: nothing more for now
    d->packets++;
    if (d->loss > 0 && uniform01() < d->loss) {
      d->lost++;
      continue;
    }
    if (heap_len >= MAX_HELD) {
      d->overflow++;
      continue;
    }
    unsigned char* copy = malloc((size_t)n);
    if (!copy) {
      d->overflow++;
      continue;
    }
    memcpy(copy, buf, (size_t)n);
    uint64_t extra = d->jitter_ns ? (uint64_t)(uniform01() * (double)d->jitter_ns) : 0;
    heap_push((struct held){now_ns() + d->delay_ns + extra, next_seq++, d, (uint32_t)n, copy});
  }
}

// Sends every held packet that is due; returns the time until the next one is, or -1.
static int64_t send_due(void) {
  while (heap_len > 0) {
    uint64_t now = now_ns();
    if (heap[0].due_ns > now) return (int64_t)(heap[0].due_ns - now);
    struct held h = heap_pop();
    // The device takes a whole packet or nothing; a failure (the other side's device is
    // down, say) loses the packet, as a link would.
    if (write(h.dir->out_fd, h.data, h.len) == (ssize_t)h.len)
      h.dir->forwarded++;
    else
      h.dir->write_errors++;
    free(h.data);
  }
  return -1;
}

static void report(const struct direction* d) {
  fprintf(stderr,
          "packet_link: %s: %llu packets, %llu forwarded, %llu lost, %llu over the queue, "
          "%llu not written\n",
          d->name, (unsigned long long)d->packets, (unsigned long long)d->forwarded,
          (unsigned long long)d->lost, (unsigned long long)d->overflow,
          (unsigned long long)d->write_errors);
}

int main(int argc, char** argv) {
  const char *ns_a = NULL, *ns_b = NULL, *name = "link0";
  double delay[2] = {0, 0}, jitter[2] = {0, 0}, loss[2] = {0, 0};
  uint64_t seed = now_ns() ^ ((uint64_t)getpid() << 32);
  for (int i = 1; i < argc; i++) {
    const char *opt = argv[i], *val = i + 1 < argc ? argv[i + 1] : NULL;
    if (!val) return usage();
    i++;
    if (!strcmp(opt, "--a"))
      ns_a = val;
    else if (!strcmp(opt, "--b"))
      ns_b = val;
    else if (!strcmp(opt, "--name"))
      name = val;
    else if (!strcmp(opt, "--delay-ms")) {
      if (parse_pair(val, &delay[0], &delay[1])) return usage();
    } else if (!strcmp(opt, "--jitter-ms")) {
      if (parse_pair(val, &jitter[0], &jitter[1])) return usage();
    } else if (!strcmp(opt, "--loss")) {
      if (parse_pair(val, &loss[0], &loss[1]) || loss[0] > 100 || loss[1] > 100) return usage();
    } else if (!strcmp(opt, "--seed"))
      seed = strtoull(val, NULL, 0);
    else
      return usage();
  }
  if (!ns_a || !ns_b || strlen(name) >= IFNAMSIZ) return usage();

  // The link must not outlive whoever set it up.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  // The signals are taken only inside ppoll, so a stop cannot fall between the check of
  // `stopping` and the wait.
  sigset_t blocked, during_wait;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &during_wait);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGINT);

  int fd_a = open_tun_in(ns_a, name);
  int fd_b = fd_a < 0 ? -1 : open_tun_in(ns_b, name);
  if (fd_b < 0) return 1;
  heap = malloc(sizeof *heap * MAX_HELD);
  unsigned char* buf = malloc(MAX_PACKET);
  if (!heap || !buf) return 1;
  rng_state = seed;

  struct direction dirs[2] = {
      {.name = "a->b", .in_fd = fd_a, .out_fd = fd_b},
      {.name = "b->a", .in_fd = fd_b, .out_fd = fd_a},
  };
  for (int i = 0; i < 2; i++) {
    dirs[i].delay_ns = (uint64_t)(delay[i] * 1e6);
    dirs[i].jitter_ns = (uint64_t)(jitter[i] * 1e6);
    dirs[i].loss = loss[i] / 100.0;
  }
  fprintf(stderr,
          "packet_link: %s, a->b %.3f ms + [0, %.3f] ms, %.3g%% lost; b->a %.3f ms + [0, "
          "%.3f] ms, %.3g%% lost; seed %llu\n",
          name, delay[0], jitter[0], loss[0], delay[1], jitter[1], loss[1],
          (unsigned long long)seed);
  printf("ready\n");
  fflush(stdout);

  struct pollfd pfd[2] = {{.fd = fd_a, .events = POLLIN}, {.fd = fd_b, .events = POLLIN}};
  int64_t wait_ns = -1;
  while (!stopping) {
    struct timespec ts, *timeout = NULL;
    if (wait_ns >= 0) {
      ts.tv_sec = wait_ns / 1000000000;
      ts.tv_nsec = wait_ns % 1000000000;
      timeout = &ts;
    }
    int n = ppoll(pfd, 2, timeout, &during_wait);
    if (n < 0 && errno != EINTR) {
      perror("packet_link: ppoll");
      break;
    }
    for (int i = 0; n > 0 && i < 2; i++) {
      if (pfd[i].revents & POLLIN) take_in(&dirs[i], buf);
      // A device that failed would be reported at once on every wait.
      if (pfd[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        fprintf(stderr, "packet_link: %s's device failed\n", dirs[i].name);
        stopping = 1;
      }
    }
    wait_ns = send_due();
  }
  report(&dirs[0]);
  report(&dirs[1]);
  return 0;
}
