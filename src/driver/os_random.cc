#include "driver/os_random.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zintra {
namespace {

using GetrandomFn = ssize_t (*)(void* buf, size_t len, unsigned flags);

std::atomic<OsRandomSource> g_test_source{nullptr};

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] std::string strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}

std::string describe(const char* what, int err) {
  char buf[128] = {};
  return std::string(what) + ": " + strerror_text(strerror_r(err, buf, sizeof buf), buf);
}

// Looked up once; absent on systems whose C library predates the call.
GetrandomFn getrandom_fn() {
  static const GetrandomFn fn = reinterpret_cast<GetrandomFn>(dlsym(RTLD_DEFAULT, "getrandom"));
  return fn;
}

// Reads until `out` is full with `read_some`, which returns the bytes read or -1 with errno.
template <class ReadSome>
std::optional<std::string> fill(std::span<uint8_t> out, const char* what, ReadSome read_some) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read_some(out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return describe(what, errno);
    }
    if (n == 0) return std::string(what) + ": no bytes returned";
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

int open_retrying(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<std::string> read_random_device(std::span<uint8_t> out) {
  // The random device becomes readable once the kernel's pool is initialised; urandom never
  // blocks, so waiting here keeps early-boot reads from returning weak bytes.
  const int rfd = open_retrying("/dev/random");
  if (rfd < 0) return describe("open /dev/random", errno);
  pollfd p{rfd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, -1);
  } while (rc < 0 && errno == EINTR);
  const int poll_errno = errno;
  close(rfd);
  if (rc < 0) return describe("poll /dev/random", poll_errno);

  const int fd = open_retrying("/dev/urandom");
  if (fd < 0) return describe("open /dev/urandom", errno);
  auto result =
      fill(out, "read /dev/urandom", [fd](uint8_t* p, size_t n) { return read(fd, p, n); });
  close(fd);
  return result;
}

std::optional<std::string> os_random_bytes(std::span<uint8_t> out) {
  if (OsRandomSource test = g_test_source.load()) return test(out);
  const GetrandomFn getrandom = getrandom_fn();
  if (getrandom == nullptr) return read_random_device(out);
  bool unsupported = false;
  auto result = fill(out, "getrandom", [&](uint8_t* p, size_t n) -> ssize_t {
    const ssize_t r = getrandom(p, n, 0);
    if (r < 0 && errno == ENOSYS) unsupported = true;
    return r;
  });
  // A C library that has the call on a kernel that lacks it.
  if (unsupported) return read_random_device(out);
  return result;
}

void set_os_random_for_testing(OsRandomSource source) { g_test_source.store(source); }

}  // namespace zintra
