// The file a container is written to, written the way that keeps what it
// replaces safe:
// - a regular file (or a new name) is replaced atomically: the container is
//   written to an unnamed file in the same directory, synced, named and
//   renamed over it, and the directory is synced, so that a failure, a
//   signal or a power cut leaves either the old container or the new one;
// - a regular file with other hard links is written in place, so the links
//   stay one file; the container is made in full beside it first, so that
//   only the final copy can leave it damaged;
// - anything else (a device, a FIFO, a link to a stream) is written in
//   place, as open(path, "wb") would.
// Plain POSIX work, run without the GIL; results as in file_io.h.
#pragma once

#include <string>

#include "file_io.h"

namespace kxio {

class Target {
public:
    // Decides how `path` is written and opens what the container goes to.
    // Nothing at `path` changes before commit(), except for streams.
    int open(const std::string &path, Pacer &pace);
    Sink &sink() { return sink_; }
    // Makes what was written the container at `path`.  `pace` may stop the
    // work up to the moment the old container is given up.
    int commit(Pacer &pace);

private:
    enum class Mode { replace, in_place, stream };

    int open_stream(Pacer &pace);
    int open_beside();

    Mode mode_ = Mode::replace;
    std::string path_;    // the file written, symbolic links followed
    NewFile staged_;      // the container as it is built, before it takes path_'s place
    Fd stream_;
    Sink sink_;
};

}  // namespace kxio
