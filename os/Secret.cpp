#include "os/Secret.h"

#include <string.h>
#include <sys/prctl.h>

namespace os {

void WipeString(std::string& s)
{
    // The whole allocation, not only the current length: an earlier, longer
    // content may still sit behind it.
    if (s.capacity() > 0)
        ::explicit_bzero(s.data(), s.capacity());
    s.clear();
}

int ProtectSecretsOfProcess() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

} // namespace os
