#include "app/COrvKestApp.h"
#include "os/Secret.h"

int main(int argc, char** argv)
{
    // Passwords pass through this process: no core file may keep them.
    os::ProtectSecretsOfProcess();
    COrvKestApp theApp;
    return theApp.InitInstance(argc, argv);
}
