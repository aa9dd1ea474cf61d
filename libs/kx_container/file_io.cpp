#include "file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace kxio {

namespace {

// Small enough that one step of a copy takes a few milliseconds even on a
// slow card, so the pacer looks up often enough.
const std::size_t kChunk = 1 << 20;
// The largest single step of an in-kernel copy (the kernel takes at most
// about 2 GiB per call).
const std::uint64_t kMaxStep = 1ull << 30;
// A stream with nothing to give (or take) is polled this long at a time.
const int kPollMs = 50;
// A durable file is sent to the disk in windows of this size.
const std::uint64_t kWindow = 8u << 20;

std::int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// copy_file_range through syscall(): older C libraries on the box lack the
// wrapper, while the kernel may still have the call.
long copy_file_range_syscall(int in, loff_t *in_off, int out, std::size_t len) {
#ifdef SYS_copy_file_range
    return syscall(SYS_copy_file_range, in, in_off, out, nullptr, len, 0u);
#else
    (void)in; (void)in_off; (void)out; (void)len;
    errno = ENOSYS;
    return -1;
#endif
}

// Errors that mean "this way of copying is not available here", not failure.
bool unsupported(int err) {
    return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP ||
           err == EBADF || err == ETXTBSY || err == EPERM;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// poll() for one descriptor; a timeout or a signal is a moment to look up.
int wait_for(int fd, short events, Pacer &pace) {
    struct pollfd entry = {fd, events, 0};
    int ready = ::poll(&entry, 1, kPollMs);
    if (ready < 0) return errno == EINTR ? pace.now() : errno;
    return ready == 0 ? pace.idle() : 0;
}

// One read of up to `size` bytes; `got` is 0 only at the end.  A stream is
// read only once poll() says so: it was opened without blocking, and a FIFO
// whose writer has not come yet would otherwise read as ended.
int read_some(int fd, bool stream, char *buffer, std::size_t size, std::size_t &got, Pacer &pace) {
    for (;;) {
        if (stream) {
            struct pollfd entry = {fd, POLLIN, 0};
            int ready = ::poll(&entry, 1, kPollMs);
            if (ready <= 0) {
                if (ready < 0 && errno != EINTR) return errno;
                if (int err = ready < 0 ? pace.now() : pace.idle()) return err;
                continue;
            }
        }
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno == EINTR) {
            if (int err = pace.now()) return err;
        } else if (!would_block(errno)) {
            return errno;
        }
    }
}

int pwrite_all(int fd, const char *data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

bool all_zero(const char *data, std::size_t size) {
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

int open_spool(Fd &out) {
    int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char name[] = "/tmp/.kx-spool-XXXXXX";
        fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0) return errno;
        ::unlink(name);
    }
    out.reset(fd);
    return 0;
}

// Sends a durable file's pages to the disk a window behind the writer and
// waits for the window before that, so the dirty pages stay few and the
// closing sync is short.  Only a hint: errors show in the closing sync.
void wrote(Sink &out, std::uint64_t bytes) {
    out.written += bytes;
    if (!out.durable) return;
    while (out.written - out.flushed >= kWindow) {
        ::sync_file_range(out.fd, static_cast<off64_t>(out.flushed), kWindow, SYNC_FILE_RANGE_WRITE);
        if (out.flushed >= kWindow)
            ::sync_file_range(out.fd, static_cast<off64_t>(out.flushed - kWindow), kWindow,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        out.flushed += kWindow;
    }
}

bool proc_fd_available() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

}  // namespace

int Fd::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

Pacer::Pacer() : last_ns_(monotonic_ns()) {}

int Pacer::advance(std::uint64_t bytes) {
    done_ += bytes;
    const std::int64_t now_ns = monotonic_ns();
    if (now_ns - last_ns_ < kIntervalNs) return 0;
    last_ns_ = now_ns;
    return look_up(done_);
}

int Pacer::now() {
    last_ns_ = monotonic_ns();
    return look_up(done_);
}

int Input::open(const std::string &path, Pacer &spool_pace) {
    spool_pace_ = &spool_pace;
    // Without blocking: a FIFO opens at once and is then waited on with poll().
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    file_.reset(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    stream_ = !S_ISREG(st.st_mode);
    return stream_ ? open_spool(spool_) : 0;
}

int Input::fill(std::uint64_t end) {
    if (!stream_ || ended_ || spooled_ >= end) return 0;
    std::vector<char> chunk(kChunk);
    while (!ended_ && spooled_ < end) {
        std::size_t got = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - spooled_));
        if (int err = read_some(file_.get(), true, chunk.data(), want, got, *spool_pace_)) return err;
        if (got == 0) {
            ended_ = true;
            break;
        }
        // Runs of zeros become holes: a stream of zeros costs no disk.
        if (all_zero(chunk.data(), got)) {
            if (::ftruncate(spool_.get(), static_cast<off_t>(spooled_ + got)) != 0) return errno;
        } else if (int err = pwrite_all(spool_.get(), chunk.data(), got, spooled_)) {
            return err;
        }
        spooled_ += got;
        if (int err = spool_pace_->advance(got)) return err;
    }
    return 0;
}

int Input::fill_all(std::uint64_t limit) {
    if (int err = fill(limit + 1)) return err;
    return spooled_ > limit ? kTooLong : 0;
}

int Input::size(std::uint64_t &out) const {
    if (stream_) {
        out = spooled_;
        return 0;
    }
    struct stat st;
    if (fstat(file_.get(), &st) != 0) return errno;
    out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int Input::read_at(std::uint64_t offset, std::uint64_t count, std::string &out, Pacer &pace) {
    out.clear();
    if (int err = fill(offset + count)) return err;
    std::uint64_t size = 0;
    if (int err = this->size(size)) return err;
    // Never trust a length field for the allocation: at most what the input holds.
    std::uint64_t available = offset < size ? size - offset : 0;
    out.resize(static_cast<std::size_t>(std::min(count, available)));
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = std::min(out.size() - done, kChunk);
        ssize_t n = ::pread(fd(), &out[done], want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                if (int err = pace.now()) return err;
                continue;
            }
            return errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (int err = pace.advance(static_cast<std::uint64_t>(n))) return err;
    }
    out.resize(done);
    return 0;
}

int read_whole(const std::string &path, std::uint64_t limit, std::string &out, Pacer &pace) {
    out.clear();
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return errno;
    struct stat st;
    if (fstat(file.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    const bool stream = !S_ISREG(st.st_mode);
    if (!stream) {
        if (static_cast<std::uint64_t>(st.st_size) > limit) return kTooLong;
        out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    }
    std::vector<char> chunk(1 << 16);
    for (;;) {
        std::size_t got = 0;
        if (int err = read_some(file.get(), stream, chunk.data(), chunk.size(), got, pace)) return err;
        if (got == 0) return 0;
        if (out.size() + got > limit) return kTooLong;
        out.append(chunk.data(), got);
        if (int err = pace.advance(got)) return err;
    }
}

int write_all(Sink &out, const char *data, std::size_t size, Pacer &pace) {
    while (size > 0) {
        ssize_t n = ::write(out.fd, data, std::min(size, kChunk));
        if (n < 0) {
            int err = errno;
            if (err == EINTR) err = pace.now();
            else if (would_block(err)) err = wait_for(out.fd, POLLOUT, pace);
            if (err) return err;
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        wrote(out, static_cast<std::uint64_t>(n));
        if (int err = pace.advance(static_cast<std::uint64_t>(n))) return err;
    }
    return 0;
}

int write_spaces(Sink &out, std::size_t count, Pacer &pace) {
    const std::string spaces(count, ' ');
    return write_all(out, spaces.data(), spaces.size(), pace);
}

int copy_range(int in, std::uint64_t offset, Sink &out, std::uint64_t count, Pacer &pace) {
    loff_t pos = static_cast<loff_t>(offset);
    std::uint64_t left = count;

    // Few calls, as cp makes, but each sized to last about one look-up
    // interval at the speed seen so far, so a slow card still answers to
    // Ctrl-C and the progress hook.  A durable file keeps to its windows.
    std::uint64_t step_size = kChunk;
    const std::uint64_t most = out.durable ? kWindow : kMaxStep;
    // One way of copying after the other, each until it proves unavailable.
    for (int way = 0; way < 2 && left > 0; ++way) {
        while (left > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min(left, step_size));
            const std::int64_t started = monotonic_ns();
            long n;
            if (way == 0) {
                n = copy_file_range_syscall(in, &pos, out.fd, step);
            } else {
                off_t spos = static_cast<off_t>(pos);
                n = sendfile(out.fd, in, &spos, step);
                if (n > 0) pos = spos;
            }
            if (n < 0) {
                int err = errno;
                if (err == EINTR) err = pace.now();
                else if (would_block(err)) err = wait_for(out.fd, POLLOUT, pace);
                else if (unsupported(err)) break;
                if (err) return err;
                continue;
            }
            if (n == 0) return EIO;
            const std::int64_t took = monotonic_ns() - started;
            const std::uint64_t fits = took > 0 ? static_cast<std::uint64_t>(
                static_cast<double>(n) * Pacer::kIntervalNs / static_cast<double>(took)) : most;
            step_size = std::max<std::uint64_t>(kChunk, std::min(most, fits));
            left -= static_cast<std::uint64_t>(n);
            wrote(out, static_cast<std::uint64_t>(n));
            if (int err = pace.advance(static_cast<std::uint64_t>(n))) return err;
        }
    }
    std::vector<char> buffer(left > 0 ? kChunk : 0);
    while (left > 0) {
        ssize_t n = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)), pos);
        if (n < 0) {
            if (errno != EINTR) return errno;
            if (int err = pace.now()) return err;
            continue;
        }
        if (n == 0) return EIO;
        if (int err = write_all(out, buffer.data(), static_cast<std::size_t>(n), pace)) return err;
        pos += n;
        left -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

int sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Pipes, sockets and some devices have nothing to sync.
        if (errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP) return 0;
        return errno;
    }
    return 0;
}

int sync_directory(const std::string &dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory this process may not read cannot be synced by it; the
    // rename is done by then, and failing now would report a replaced
    // container as not written.
    if (!fd.valid()) return errno == EACCES || errno == EPERM ? 0 : errno;
    if (int err = sync_file(fd.get())) return err;
    return fd.close();
}

int NewFile::create(const std::string &dir, const std::string &fallback, mode_t mode) {
    discard();
    keep_ = false;
    if (proc_fd_available()) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_.reset(fd);
            return 0;
        }
        // Kernels and file systems without unnamed files say so in these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    int fd = ::open(fallback.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    fd_.reset(fd);
    name_ = fallback;
    return 0;
}

int NewFile::link_as(const std::string &path) {
    if (named()) return 0;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    name_ = path;
    return 0;
}

void NewFile::discard() {
    fd_.close();
    if (!keep_ && named()) ::unlink(name_.c_str());
    name_.clear();
}

std::string directory_of(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_name_beside(const std::string &path) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    // The name must stay within the file-name limit.
    std::string name = directory_of(path) + "/." + base_of(path).substr(0, 64) + ".";
    for (int i = 0; i < 8; ++i) name += digits[random() % 36];
    return name;
}

}  // namespace kxio
