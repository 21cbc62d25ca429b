#include "app/COrvKestApp.h"
#include "os/Secret.h"

int main(int argc, char** argv)
{
    // Passwords pass through this process: no core file may keep them. It
    // becomes undumpable when it first asks for one, once the desktop portal
    // has seen it: the portal reads the caller's /proc folder to know it.
    os::ForbidCoreFiles();
    COrvKestApp theApp;
    return theApp.InitInstance(argc, argv);
}
