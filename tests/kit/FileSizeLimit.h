#pragma once

#include <csignal>
#include <sys/resource.h>

namespace testkit {

/// A full disk for this process while the object lives: no file grows beyond `bytes`, and a write past
/// the limit fails with EFBIG instead of raising SIGXFSZ, which is ignored meanwhile.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &previousLimit_) != 0)
            return;
        rlimit limit = previousLimit_;
        limit.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~ScopedFileSizeLimit()
    {
        if (active_)
            setrlimit(RLIMIT_FSIZE, &previousLimit_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
    ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;

    /// False when the limit could not be set.
    [[nodiscard]] bool active() const { return active_; }

private:
    void (*previousHandler_)(int) = SIG_DFL;
    rlimit previousLimit_{};
    bool active_ = false;
};

} // namespace testkit
