// Prints the OpenMP runtime's settings as the runtime itself took them, for test_openmp_defaults:
// the thread binding on stdout, then the runtime's own account of its environment on stderr.
#include <omp.h>

#include <cstdio>

#include "app/app.h"

int main(int, char* argv[])
{
    RestartWithOpenMPDefaults(argv);
    printf("proc_bind=%d\n", int(omp_get_proc_bind()));
    fflush(stdout);
    omp_display_env(1);
    return 0;
}
