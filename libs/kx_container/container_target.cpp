#include "container_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kxio {

namespace {

// The file that writing to `path` changes: replacing a linked container
// replaces its target, not the link.  A dangling link is replaced itself.
std::string followed(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// The new file takes the old one's owner and group where this process may
// set them (the group alone, if only that), then its permissions: a change
// of owner may clear the set-id bits.
int keep_owner_and_mode(int fd, const struct stat &old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno == EPERM)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

void pause_a_moment() {
    struct timespec wait = {0, 20 * 1000 * 1000};
    ::nanosleep(&wait, nullptr);
}

}  // namespace

int Target::open(const std::string &path, Pacer &pace) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) {
            mode_ = Mode::stream;
            path_ = path;
            return open_stream(pace);
        }
        // A container that may not be written is refused, as open() would.
        if (::access(path.c_str(), W_OK) != 0) return errno;
    }
    mode_ = exists && st.st_nlink > 1 ? Mode::in_place : Mode::replace;
    path_ = mode_ == Mode::replace ? followed(path) : path;
    if (int err = open_beside()) return err;
    if (exists && mode_ == Mode::replace) return keep_owner_and_mode(staged_.fd(), st);
    return 0;
}

int Target::open_stream(Pacer &pace) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    struct stat st;
    const bool fifo = ::stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    // A FIFO opens for writing only once a reader is there: ask again until
    // then, looking up meanwhile, instead of blocking in open().
    if (fifo) flags |= O_NONBLOCK;
    for (;;) {
        int fd = ::open(path_.c_str(), flags, 0666);
        if (fd >= 0) {
            stream_.reset(fd);
            break;
        }
        int err = errno;
        if (err == EINTR) {
            err = pace.now();
        } else if (fifo && err == ENXIO) {
            pause_a_moment();
            err = pace.idle();
        }
        if (err) return err;
    }
    // Written without blocking, waited on with poll(), so signals are seen.
    int status = ::fcntl(stream_.get(), F_GETFL);
    if (status >= 0) ::fcntl(stream_.get(), F_SETFL, status | O_NONBLOCK);
    sink_ = Sink();
    sink_.fd = stream_.get();
    sink_.stream = true;
    return 0;
}

int Target::open_beside() {
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt)
        err = staged_.create(directory_of(path_), temp_name_beside(path_), 0666);
    if (err) return err;
    sink_ = Sink();
    sink_.fd = staged_.fd();
    sink_.durable = mode_ == Mode::replace;
    return 0;
}

int Target::commit(Pacer &pace) {
    if (mode_ == Mode::stream) {
        if (int err = sync_file(stream_.get())) return err;
        return stream_.close();
    }
    if (mode_ == Mode::replace) {
        // Synced before it is named, so the name never leads to missing data.
        if (int err = sync_file(staged_.fd())) return err;
        if (int err = pace.now()) return err;  // the last moment to give up
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt)
            err = staged_.link_as(temp_name_beside(path_));
        if (err) return err;
        if (::rename(staged_.name().c_str(), path_.c_str()) != 0) return errno;
        staged_.keep();
        if (int close_err = staged_.handle().close()) return close_err;
        // The rename itself lasts only once the directory is on the disk.
        return sync_directory(directory_of(path_));
    }
    // In place: from here on the old content is given up, so the copy runs
    // to its end whatever comes; a signal is seen right after it.
    if (int err = pace.now()) return err;
    std::uint64_t size = static_cast<std::uint64_t>(sink_.written);
    Fd out(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!out.valid()) return errno;
    Sink whole;
    whole.fd = out.get();
    whole.durable = true;
    Pacer unstoppable;
    if (int err = copy_range(staged_.fd(), 0, whole, size, unstoppable)) return err;
    if (int err = sync_file(out.get())) return err;
    if (int err = out.close()) return err;
    staged_.discard();
    return 0;
}

}  // namespace kxio
