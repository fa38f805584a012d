#include "extractor/console.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    console_print("Quelmar 9.22+vrd5\n");
    return 0;
}
