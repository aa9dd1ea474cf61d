#include "hashed_copy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pyglue/os_error.h"

namespace kx_container {

namespace {

// Pieces large enough that a call costs little, small enough that a few of
// them in flight stay a modest amount of memory and a look-up is never far.
const std::size_t kPiece = 4 << 20;
const int kSlots = 4;

struct Slot {
    std::vector<char> data;
    std::size_t size = 0;
    bool filled = false;  // holds a piece not yet both hashed and written
    bool hashed = false;
};

// The copying thread's pacer: it stops when the caller's side asks.
class StopPacer : public kxio::Pacer {
public:
    explicit StopPacer(const std::atomic<bool> &stop) : stop_(stop) {}

protected:
    int look_up(std::uint64_t) override { return stop_ ? kxio::kStopped : 0; }

private:
    const std::atomic<bool> &stop_;
};

struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    Slot slots[kSlots];
    std::atomic<bool> stop{false};
    int err = 0;
    bool err_on_output = false;
    bool done = false;
};

int read_piece(int in, char *buffer, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(in, buffer + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // the input is shorter than it was planned
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// The copying thread: reads each piece into a free slot, hands it to the
// hasher, and writes it.  Plain C++ that neither throws nor touches Python.
void copy_pieces(Shared &shared, int in, std::uint64_t offset, kxio::Sink *out, std::uint64_t count) {
    StopPacer pace(shared.stop);
    int err = 0;
    bool on_output = false;
    std::uint64_t done = 0;
    for (std::size_t i = 0; done < count; ++i) {
        Slot &slot = shared.slots[i % kSlots];
        {
            std::unique_lock<std::mutex> held(shared.lock);
            shared.changed.wait(held, [&] { return shared.stop || !slot.filled || slot.hashed; });
            if (shared.stop) break;
        }
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, count - done));
        err = read_piece(in, slot.data.data(), size, offset + done);
        if (err) break;
        {
            std::lock_guard<std::mutex> held(shared.lock);
            slot.size = size;
            slot.filled = true;
            slot.hashed = false;
        }
        shared.changed.notify_all();
        if (out) {
            err = kxio::write_all(*out, slot.data.data(), size, pace);
            if (err) {
                on_output = true;
                break;
            }
        }
        done += size;
    }
    {
        std::lock_guard<std::mutex> held(shared.lock);
        if (err != kxio::kStopped) {
            shared.err = err;
            shared.err_on_output = on_output;
        }
        shared.done = true;
    }
    shared.changed.notify_all();
}

// Stops and joins the copying thread however the caller's side ends.
struct Joiner {
    Shared &shared;
    std::thread &thread;
    ~Joiner() {
        shared.stop = true;
        shared.changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

void hashed_copy(py::handle hash, int in, std::uint64_t offset, kxio::Sink *out, std::uint64_t count,
                 WorkPacer &pace, py::handle in_name, py::handle out_name) {
    if (count == 0) return;
    Shared shared;
    const std::size_t slot_size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, count));
    for (Slot &slot : shared.slots) slot.data.resize(slot_size);
    py::object update = hash.attr("update");
    bool stopped = false;
    std::optional<py::error_already_set> failure;
    {
        py::gil_scoped_release unlocked;
        std::thread copier(copy_pieces, std::ref(shared), in, offset, out, count);
        Joiner joiner{shared, copier};
        std::uint64_t hashed = 0;
        for (std::size_t i = 0; hashed < count; ++i) {
            Slot &slot = shared.slots[i % kSlots];
            bool ready = false;
            while (!ready) {
                {
                    std::unique_lock<std::mutex> held(shared.lock);
                    ready = shared.changed.wait_for(held, std::chrono::milliseconds(50), [&] {
                        return (slot.filled && !slot.hashed) || shared.done;
                    });
                    if (ready && !(slot.filled && !slot.hashed)) break;  // the copier ended early
                }
                if (!ready && pace.idle() == kxio::kStopped) break;
            }
            if (!ready || !(slot.filled && !slot.hashed)) {
                stopped = !ready;
                break;
            }
            {
                py::gil_scoped_acquire gil;
                try {
                    py::object view = py::reinterpret_steal<py::object>(
                        PyMemoryView_FromMemory(slot.data.data(), static_cast<Py_ssize_t>(slot.size), PyBUF_READ));
                    if (!view) throw py::error_already_set();
                    update(view);
                } catch (py::error_already_set &e) {
                    failure.emplace(std::move(e));
                }
            }
            if (failure) break;
            const std::size_t size = slot.size;
            {
                std::lock_guard<std::mutex> held(shared.lock);
                slot.hashed = true;
            }
            shared.changed.notify_all();
            hashed += size;
            if (pace.advance(size) == kxio::kStopped) {
                stopped = true;
                break;
            }
        }
        // Every piece hashed: the copier finishes its last write.
        if (!stopped && !failure) {
            std::unique_lock<std::mutex> held(shared.lock);
            while (!shared.done) {
                if (shared.changed.wait_for(held, std::chrono::milliseconds(50)) == std::cv_status::timeout) {
                    held.unlock();
                    if (pace.idle() == kxio::kStopped) {
                        stopped = true;
                        held.lock();
                        break;
                    }
                    held.lock();
                }
            }
        }
    }
    if (failure) throw *failure;
    if (stopped) check_work(kxio::kStopped, in_name, {&pace});
    if (shared.err) {
        py::handle name = shared.err_on_output ? out_name : in_name;
        check_work(shared.err, name, {&pace});
    }
}

namespace {

// The copy runs this far ahead of the digest at most, a piece at a time.
const std::uint64_t kCopyPiece = 16 << 20;

struct CopyShared {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    std::uint64_t copied = 0;
    std::uint64_t hashed = 0;
    int err = 0;
    bool done = false;
};

void copy_ahead(CopyShared &shared, int in, std::uint64_t offset, kxio::Sink &out, std::uint64_t count) {
    StopPacer pace(shared.stop);
    int err = 0;
    std::uint64_t done = 0;
    while (done < count) {
        {
            // At most two pieces ahead of the digest, so its pages are still cached.
            std::unique_lock<std::mutex> held(shared.lock);
            shared.changed.wait(held, [&] { return shared.stop || done < shared.hashed + 2 * kCopyPiece; });
            if (shared.stop) break;
        }
        const std::uint64_t piece = std::min(kCopyPiece, count - done);
        err = kxio::copy_range(in, offset + done, out, piece, pace);
        if (err) break;
        done += piece;
        {
            std::lock_guard<std::mutex> held(shared.lock);
            shared.copied = done;
        }
        shared.changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> held(shared.lock);
        if (err != kxio::kStopped) shared.err = err;
        shared.done = true;
    }
    shared.changed.notify_all();
}

struct CopyJoiner {
    CopyShared &shared;
    std::thread &thread;
    ~CopyJoiner() {
        shared.stop = true;
        shared.changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

// `count` bytes of `fd` from `offset`, mapped for reading; read into a
// buffer where the file cannot be mapped.
class Window {
public:
    Window(int fd, std::uint64_t offset, std::size_t count) {
        static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t start = offset / page * page;
        length_ = static_cast<std::size_t>(offset - start) + count;
        void *at = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(start));
        if (at != MAP_FAILED) {
            map_ = at;
            data_ = static_cast<const char *>(at) + (offset - start);
            return;
        }
        buffer_.resize(count);
        std::size_t got = 0;
        while (got < count) {
            ssize_t n = ::pread(fd, &buffer_[got], count - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err_ = n < 0 ? errno : EIO;
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        data_ = buffer_.data();
    }
    ~Window() {
        if (map_) ::munmap(map_, length_);
    }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    const char *data() const { return data_; }
    int error() const { return err_; }

private:
    void *map_ = nullptr;
    std::size_t length_ = 0;
    const char *data_ = nullptr;
    std::vector<char> buffer_;
    int err_ = 0;
};

}  // namespace

void copy_then_hash(py::handle hash, int in, std::uint64_t offset, kxio::Sink &out, std::uint64_t out_offset,
                    std::uint64_t count, WorkPacer &pace, py::handle out_name) {
    if (count == 0) return;
    CopyShared shared;
    py::object update = hash.attr("update");
    bool stopped = false;
    int window_err = 0;
    std::optional<py::error_already_set> failure;
    {
        py::gil_scoped_release unlocked;
        std::thread copier(copy_ahead, std::ref(shared), in, offset, std::ref(out), count);
        CopyJoiner joiner{shared, copier};
        std::uint64_t hashed = 0;
        while (hashed < count) {
            std::uint64_t copied = 0;
            bool ended = false;
            {
                std::unique_lock<std::mutex> held(shared.lock);
                shared.changed.wait_for(held, std::chrono::milliseconds(50),
                                        [&] { return shared.copied > hashed || shared.done; });
                copied = shared.copied;
                ended = shared.done;
            }
            if (copied <= hashed) {
                if (ended) break;  // the copy failed
                if (pace.idle() == kxio::kStopped) {
                    stopped = true;
                    break;
                }
                continue;
            }
            const std::size_t size = static_cast<std::size_t>(std::min(copied - hashed, kCopyPiece));
            {
                Window window(out.fd, out_offset + hashed, size);
                if (window.error()) {
                    window_err = window.error();
                    break;
                }
                py::gil_scoped_acquire gil;
                try {
                    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
                        const_cast<char *>(window.data()), static_cast<Py_ssize_t>(size), PyBUF_READ));
                    if (!view) throw py::error_already_set();
                    update(view);
                } catch (py::error_already_set &e) {
                    failure.emplace(std::move(e));
                }
            }
            if (failure) break;
            hashed += size;
            {
                std::lock_guard<std::mutex> held(shared.lock);
                shared.hashed = hashed;
            }
            shared.changed.notify_all();
            if (pace.advance(size) == kxio::kStopped) {
                stopped = true;
                break;
            }
        }
    }
    if (failure) throw *failure;
    if (stopped) check_work(kxio::kStopped, out_name, {&pace});
    if (window_err) check_work(window_err, out_name, {&pace});
    if (shared.err) check_work(shared.err, out_name, {&pace});
}

}  // namespace kx_container
