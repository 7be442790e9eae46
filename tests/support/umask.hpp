#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kiv::test {

// Sets the process's umask for the object's lifetime (POSIX; nothing on Windows, which has
// none that matters to kiv).
class ScopedUmask {
public:
#ifndef _WIN32
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() {
        ::umask(m_previous);
    }
#else
    explicit ScopedUmask(unsigned) {}
#endif
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
#ifndef _WIN32
    mode_t m_previous;
#endif
};

} // namespace kiv::test
