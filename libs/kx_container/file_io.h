// Plain POSIX file work for the container, meant to run without the GIL.
// Every function returns 0, an errno, or one of the codes below; the caller
// turns it into a Python exception once it holds the GIL again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxio {

// The work was stopped by its pacer (a signal, the host's progress hook);
// the pacer holds the reason.
const int kStopped = -1;
// A stream held more than the limit it was read with.
const int kTooLong = -2;

// The most a section's content may hold: its padded length must fit the
// 4-byte length field.
const std::uint64_t kSectionLimit = 0xFFFFFFF0ull;

// An owned file descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool valid() const { return fd_ >= 0; }
    // Closes now; a write-back failure shows here, so the writer checks it.
    int close();

private:
    int fd_ = -1;
};

// Long work looks up from time to time: pending signals, the host's progress
// hook.  This base never stops anything; the module's own pacer does.  The
// look happens at most once per interval, and whenever the work asks for it.
class Pacer {
public:
    static const long kIntervalNs = 50 * 1000 * 1000;

    Pacer();
    virtual ~Pacer() = default;
    // `bytes` more done; looks up when the interval has passed.
    int advance(std::uint64_t bytes);
    // Waiting for a stream: looks up when the interval has passed.
    int idle() { return advance(0); }
    // Looks up now (a signal arrived, a copy ended).
    int now();
    std::uint64_t done() const { return done_; }

protected:
    // 0 to go on, kStopped to stop.
    virtual int look_up(std::uint64_t /*done*/) { return 0; }

private:
    std::int64_t last_ns_;
    std::uint64_t done_ = 0;
};

// A file read by offset.  A stream (pipe, FIFO, character device) has no
// offsets, so what is read of it goes to an unnamed spool file in /tmp, and
// only as far as the reader asks: trailing data stays unread.
class Input {
public:
    // `spool_pace` paces the spooling of a stream; it must outlive the Input.
    int open(const std::string &path, Pacer &spool_pace);
    bool stream() const { return stream_; }
    // The descriptor to read by offset: the file, or the spool of a stream.
    int fd() const { return stream_ ? spool_.get() : file_.get(); }
    // Spools a stream until it holds `end` bytes or ends.
    int fill(std::uint64_t end);
    // Spools a stream to its end; past `limit` bytes it is kTooLong.
    int fill_all(std::uint64_t limit);
    // What can be read by offset now: the file's size, or what was spooled.
    int size(std::uint64_t &out) const;
    // Up to `count` bytes from `offset`; fewer only at the end of the input.
    int read_at(std::uint64_t offset, std::uint64_t count, std::string &out, Pacer &pace);

private:
    Fd file_;
    Fd spool_;
    Pacer *spool_pace_ = nullptr;
    bool stream_ = false;
    bool ended_ = false;
    std::uint64_t spooled_ = 0;
};

// A whole file read into memory (a regular file, or a stream to its end);
// more than `limit` bytes is kTooLong.
int read_whole(const std::string &path, std::uint64_t limit, std::string &out, Pacer &pace);

// Where bytes are written: a stream is waited on without blocking, and a
// durable file has its pages sent to the disk while it is written, so the
// closing sync finds little left to do and the copy keeps looking up.
struct Sink {
    int fd = -1;
    bool stream = false;
    bool durable = false;
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;  // written out as far as this
};

int write_all(Sink &out, const char *data, std::size_t size, Pacer &pace);
int write_spaces(Sink &out, std::size_t count, Pacer &pace);
// Copies `count` bytes from `in` at `offset` to the current position of `out`,
// through the kernel where it can (copy_file_range, then sendfile).  A source
// that ends early is an error (EIO): the size it had when planned is written.
int copy_range(int in, std::uint64_t offset, Sink &out, std::uint64_t count, Pacer &pace);
// fsync, where the file can be synced.
int sync_file(int fd);
int sync_directory(const std::string &dir);

// A new file that gets its name only when it is complete: an unnamed file in
// its directory (O_TMPFILE), linked to its name at the end, so that a process
// killed half-way leaves nothing.  Where the file system has no unnamed files
// it is created under `fallback` at once (never reusing an existing name) and
// removed again unless it was kept.
class NewFile {
public:
    ~NewFile() { discard(); }
    int create(const std::string &dir, const std::string &fallback, mode_t mode);
    int fd() const { return fd_.get(); }
    Fd &handle() { return fd_; }
    bool named() const { return !name_.empty(); }
    const std::string &name() const { return name_; }
    // Gives the unnamed file the name `path` (EEXIST if taken); nothing for a
    // file that has its name already.
    int link_as(const std::string &path);
    // The file stays where it is named.
    void keep() { keep_ = true; }
    // Closes it, removing the name it got, unless kept.
    void discard();

private:
    Fd fd_;
    std::string name_;
    bool keep_ = false;
};

// The directory part of `path` ("." for a bare name) and the last part.
std::string directory_of(const std::string &path);
std::string base_of(const std::string &path);
// "<dir>/.<base>.<8 random characters>": a name for a temporary file beside `path`.
std::string temp_name_beside(const std::string &path);

}  // namespace kxio
