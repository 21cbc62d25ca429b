#include "app/COrvKestApp.h"

int main(int argc, char** argv)
{
    COrvKestApp theApp;
    return theApp.InitInstance(argc, argv);
}
