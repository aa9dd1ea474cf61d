/*
 * Copies a byte range of one descriptor to a sink on two threads, in two forms. hashed_copy starts
 * a copying thread that reads each piece into one of eight round-robin slots and writes it.
 * Meanwhile the caller's thread takes the GIL only for each call that feeds the same buffer to the
 * hash object's update, and a slot is refilled only once it is hashed. piped_copy starts a reader
 * thread that fills the slots while the caller's thread writes them. Both share state under one
 * mutex and condition variable, wait in 50 ms steps so the pacer can look up, and join the helper
 * thread through a guard that sets stop before the GIL is taken back.
 */
#include "hashed_copy.h"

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
const std::size_t kPiece = 1 << 20;
// At most this many pieces are in flight, so a copy holds at most eight piece buffers, 8 MiB at
// full size.
const int kSlots = 8;

struct Slot {
    std::vector<char> data;
    std::size_t size = 0;
    bool filled = false;  // holds a piece not yet both hashed and written
    // Set by the hashing thread once update has returned; cleared when the copier refills the
    // slot.
    bool hashed = false;
};

// The copying thread's pacer: it stops when the caller's side asks.
class StopPacer : public kxio::Pacer {
public:
    explicit StopPacer(const std::atomic<bool> &stop) : stop_(stop) {}

protected:
    // The stop flag is set when the caller's side ends, so a write in progress gives up at the
    // pacer's next look-up.
    int look_up(std::uint64_t) override { return stop_ ? kxio::kStopped : 0; }

private:
    const std::atomic<bool> &stop_;
};

// All but stop is touched only under lock; stop is atomic because the copier's pacer reads it
// without the lock.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    Slot slots[kSlots];
    std::atomic<bool> stop{false};
    int err = 0;
    // True when err came from writing, so the error names the output rather than the input.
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
    // Pieces go to slots 0 to 7 and around again, the same order the hasher takes them, so no slot
    // index passes between the threads.
    for (std::size_t i = 0; done < count; ++i) {
        Slot &slot = shared.slots[i % kSlots];
        {
            std::unique_lock<std::mutex> held(shared.lock);
            // A slot may be refilled when empty or once hashed; its earlier write is already done,
            // since this thread writes each piece before reading the next.
            shared.changed.wait(held, [&] { return shared.stop || !slot.filled || slot.hashed; });
            if (shared.stop) break;
        }
        // Example: a count of 2.5 MiB gives pieces of 1 MiB, 1 MiB and 0.5 MiB.
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, count - done));
        err = read_piece(in, slot.data.data(), size, offset + done);
        if (err) break;
        {
            std::lock_guard<std::mutex> held(shared.lock);
            slot.size = size;
            slot.filled = true;
            slot.hashed = false;
        }
        // The hasher is woken before the write, so hashing and writing of the same piece overlap.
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
        // A stop comes from the caller's side, which already knows it, so it is not recorded as an
        // error.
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
    // Runs on every exit from the released block, before the GIL is taken back; setting stop wakes
    // the copier's waits and makes its pacer end a write in progress.
    ~Joiner() {
        shared.stop = true;
        shared.changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

void hashed_copy(py::handle hash, int in, std::uint64_t offset, kxio::Sink *out, std::uint64_t count,
                 WorkPacer &pace, py::handle in_name, py::handle out_name) {
    // Nothing to copy: no thread is started and update is never called.
    if (count == 0) return;
    Shared shared;
    // Slots no larger than the whole copy: a count of 3000 gives eight 3000-byte buffers instead
    // of eight 1 MiB ones.
    const std::size_t slot_size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, count));
    for (Slot &slot : shared.slots) slot.data.resize(slot_size);
    // Looked up while the GIL is still held; the loop below takes the GIL only around each call.
    py::object update = hash.attr("update");
    bool stopped = false;
    // An exception from update is kept here and rethrown once the copier is joined and the GIL is
    // held again.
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
                    // Waits in 50 ms steps so the pacer can look up while the copier is slow.
                    ready = shared.changed.wait_for(held, std::chrono::milliseconds(50), [&] {
                        return (slot.filled && !slot.hashed) || shared.done;
                    });
                    // Done without this slot filled means the copier ended early, on an error.
                    if (ready && !(slot.filled && !slot.hashed)) break;  // the copier ended early
                }
                if (!ready && pace.idle() == kxio::kStopped) break;
            }
            // A timeout that stopped the pacer counts as stopped; an early end of the copier falls
            // through to its error below.
            if (!ready || !(slot.filled && !slot.hashed)) {
                stopped = !ready;
                break;
            }
            {
                py::gil_scoped_acquire gil;
                try {
                    // A read-only view of the slot without copying; the copier leaves the slot
                    // alone until hashed is set.
                    py::object view = py::reinterpret_steal<py::object>(
                        PyMemoryView_FromMemory(slot.data.data(), static_cast<Py_ssize_t>(slot.size), PyBUF_READ));
                    if (!view) throw py::error_already_set();
                    update(view);
                } catch (py::error_already_set &e) {
                    failure.emplace(std::move(e));
                }
            }
            if (failure) break;
            // Read before hashed is set: after that the copier may refill the slot and change its
            // size.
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
            // The last writes may still be running; waiting for done keeps a write error from
            // going unreported, with a look-up every 50 ms.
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
    // A hash error is raised first, then a stop, then the copier's error.
    if (failure) throw *failure;
    if (stopped) check_work(kxio::kStopped, in_name, {&pace});
    if (shared.err) {
        py::handle name = shared.err_on_output ? out_name : in_name;
        check_work(shared.err, name, {&pace});
    }
}

namespace {

// Small enough that the pieces in flight stay in the processor's caches.
const std::size_t kPipePiece = 1 << 20;
const int kPipeSlots = 8;

// The same handshake as Shared with one flag per slot: set by the reader, cleared once the
// caller's thread has written the piece.
struct PipeShared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> data[kPipeSlots];
    std::size_t size[kPipeSlots] = {};
    bool full[kPipeSlots] = {};
    std::atomic<bool> stop{false};
    int err = 0;
    bool done = false;
};

// Unlike copy_pieces, it records every error, since its reads go through no pacer.
void read_ahead(PipeShared &shared, int in, std::uint64_t offset, std::uint64_t count) {
    int err = 0;
    std::uint64_t done = 0;
    for (std::size_t i = 0; done < count; ++i) {
        const int s = static_cast<int>(i % kPipeSlots);
        {
            std::unique_lock<std::mutex> held(shared.lock);
            shared.changed.wait(held, [&] { return shared.stop || !shared.full[s]; });
            if (shared.stop) break;
        }
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPipePiece, count - done));
        err = read_piece(in, shared.data[s].data(), size, offset + done);
        if (err) break;
        {
            std::lock_guard<std::mutex> held(shared.lock);
            shared.size[s] = size;
            shared.full[s] = true;
        }
        shared.changed.notify_all();
        done += size;
    }
    {
        std::lock_guard<std::mutex> held(shared.lock);
        shared.err = err;
        shared.done = true;
    }
    shared.changed.notify_all();
}

struct PipeJoiner {
    PipeShared &shared;
    std::thread &thread;
    ~PipeJoiner() {
        shared.stop = true;
        shared.changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

void piped_copy(int in, std::uint64_t offset, kxio::Sink &out, std::uint64_t count, WorkPacer &pace,
                py::handle in_name, py::handle out_name) {
    if (count == 0) return;
    PipeShared shared;
    const std::size_t slot_size = static_cast<std::size_t>(std::min<std::uint64_t>(kPipePiece, count));
    for (std::vector<char> &slot : shared.data) slot.resize(slot_size);
    int err = 0;
    bool read_failed = false;
    {
        py::gil_scoped_release unlocked;
        std::thread reader(read_ahead, std::ref(shared), in, offset, count);
        PipeJoiner joiner{shared, reader};
        std::uint64_t written = 0;
        // The loop ends on the first error, whether from the reader, the pacer or a write.
        for (std::size_t i = 0; written < count && !err; ++i) {
            const int s = static_cast<int>(i % kPipeSlots);
            bool ready = false;
            while (!ready && !err) {
                std::unique_lock<std::mutex> held(shared.lock);
                ready = shared.changed.wait_for(held, std::chrono::milliseconds(50),
                                                [&] { return shared.full[s] || shared.done; });
                // The reader ended before filling this slot: its error, or EIO where it recorded
                // none.
                if (ready && !shared.full[s]) {  // the reader ended without this piece
                    err = shared.err ? shared.err : EIO;
                    read_failed = true;
                }
                if (!ready) {
                    held.unlock();
                    err = pace.idle();
                }
            }
            if (err) break;
            // written grows even when the write fails; the err check ends the loop before that
            // matters.
            err = kxio::write_all(out, shared.data[s].data(), shared.size[s], pace);
            written += shared.size[s];
            {
                std::lock_guard<std::mutex> held(shared.lock);
                // Freeing the slot after its write lets the reader refill it eight pieces ahead.
                shared.full[s] = false;
            }
            shared.changed.notify_all();
        }
    }
    // Runs with the GIL held again and the reader joined; a read error names the input, anything
    // else the output.
    check_work(err, read_failed ? in_name : out_name, {&pace});
}

}  // namespace kx_container
