// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Secret.h"

#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace os {

void WipeString(std::string& s)
{
    // The whole allocation, not only the current length: an earlier, longer
    // content may still sit behind it.
    if (s.capacity() > 0)
        ::explicit_bzero(s.data(), s.capacity());
    s.clear();
}

namespace {

// mlock does not count: a page that holds two secrets must stay locked
// until both are gone.
class LockedPages {
public:
    static void Lock(const void* p, size_t n) { Change(p, n, +1); }
    static void Unlock(const void* p, size_t n) { Change(p, n, -1); }

private:
    static void Change(const void* p, size_t n, int delta)
    {
        static std::mutex mutex;
        static std::map<uintptr_t, int> counts;
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
        std::lock_guard<std::mutex> hold(mutex);
        for (uintptr_t at = first; at < end; at += page) {
            int& count = counts[at];
            if (delta > 0 && count++ == 0)
                ::mlock(reinterpret_cast<void*>(at), page);
            if (delta < 0 && count > 0 && --count == 0) {
                ::munlock(reinterpret_cast<void*>(at), page);
                counts.erase(at);
            }
        }
    }
};

} // namespace

WipeOnExit::WipeOnExit(std::string& s) : s_(s)
{
    if (s_.capacity() < kSecretCapacity) {
        // A bigger buffer now, the old one wiped: what it held is copied,
        // never left behind.
        std::string roomy;
        roomy.reserve(kSecretCapacity);
        roomy.assign(s_);
        s_.swap(roomy);
        WipeString(roomy);
    }
    locked_ = s_.data();
    lockedBytes_ = s_.capacity() + 1;
    LockedPages::Lock(locked_, lockedBytes_);
}

WipeOnExit::~WipeOnExit()
{
    WipeString(s_);
    LockedPages::Unlock(locked_, lockedBytes_);
}

int LockAllMemory() { return ::mlockall(MCL_CURRENT | MCL_FUTURE) == 0; }

int ForbidCoreFiles()
{
    const struct rlimit none {0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0;
}

int ProtectSecretsOfProcess()
{
    const int noCore = ForbidCoreFiles();
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && noCore;
}

} // namespace os
