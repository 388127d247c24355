#include "QRLStartup.h"

int main(int argc, char *argv[])
{
    return qrl_startup(argc, argv);
}
