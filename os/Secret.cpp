#include "os/Secret.h"

#include <string.h>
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
