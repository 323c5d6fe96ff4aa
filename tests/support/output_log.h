// What a child writes to one of its pipes, read on a thread of its own as it
// comes and copied to our standard error: a test waits for a line in it,
// counts lines, or looks only at what came after a mark.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/thread_annotations.h"

namespace companion::testing {

// How many times `what` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& what);

class OutputLog {
public:
    // Starts reading `fd`, which the log owns from then on (closed at the
    // end of the stream). The reader keeps the log alive while it reads.
    static std::shared_ptr<OutputLog> collect(int fd);

    std::string text() const;
    // How much has come so far: a mark for waitFor.
    std::size_t size() const;
    std::size_t count(const std::string& what) const { return occurrences(text(), what); }
    // Waits until `what` has come after the first `from` bytes.
    bool waitFor(const std::string& what, std::chrono::duration<double> timeout, std::size_t from = 0) const;

private:
    OutputLog() = default;
    void append(const char* bytes, std::size_t n);

    mutable Mutex mutex_;
    std::string text_ GUARDED_BY(mutex_);
};

}  // namespace companion::testing
