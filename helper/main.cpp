// SPDX-License-Identifier: GPL-3.0-or-later
// orvkest-helper: the root half of OrvKest. A front end running as an
// ordinary user starts it through pkexec with a socket on its standard input
// and output; it answers that front end's requests (open, close, password
// check and change, status) until the front end closes the socket, and acts
// in the user's folder with the rights of the user pkexec names.

#include "commands/HelperLink.h"
#include "local/LocalBackend.h"
#include "os/Secret.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    // Passwords pass through this process: no core file, no ptrace by the
    // user who started it.
    os::ProtectSecretsOfProcess();
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "orvkest-helper: needs root (it is started through pkexec)\n");
        return 1;
    }
    // Nothing of a password it holds goes to swap.
    if (!os::LockAllMemory())
        std::fprintf(stderr, "orvkest-helper: cannot lock its memory: %s\n", std::strerror(errno));
    StartDriverService(kLoopControl);
    LocalBackend backend;
    return ServeHelper(STDIN_FILENO, backend);
}
