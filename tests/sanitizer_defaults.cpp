// The sanitizer build's settings, built into every program of that build, so that a test started
// by hand, by ctest or by CI stops at the same errors and reports the same leaks. Options in the
// environment (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) still override these.

#define SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

// Stop at the first error; check for leaks at exit. Allocations are traced with the slow unwinder:
// SDL is built without frame pointers, so the fast one stops at SDL's first frame, and the
// suppression below has to see the whole stack to tell SDL's own leak from one of the program's.
SANITIZER_HOOK const char* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:check_initialization_order=1:strict_init_order=1";
}

SANITIZER_HOOK const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

// Leaks that are not the program's own, one a line.
SANITIZER_HOOK const char* __lsan_default_suppressions()
{
    // sdl12-compat 1.2.60 never frees the SDL 1.2 screen surface that SDL_SetVideoMode builds around
    // SDL 2's window surface, not even in SDL_Quit; a program may not free the screen surface
    // itself. Only blocks allocated within SDL_SetVideoMode are passed over: a surface the program
    // creates and loses is still reported.
    return "leak:SDL_SetVideoMode\n";
}
