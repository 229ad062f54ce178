// Start-up, the main loop with its render cycle and report, the event dispatch, and shutdown.
#include <omp.h>

#include <initializer_list>
#include <string>

#include "app/app.h"
#include "colour/colour.h"
#include "display/kestova.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// BRELVANE_VERSION is the build's project version: the title cannot lag behind a release.
static const char windowTitle[] = "Brelvane with Kestova v" BRELVANE_VERSION;
static const char logFileName[] = "Brelvane.log";

// ---------------------------------------------------------------------------------------------
// Internal functions

// Reports why start-up cannot go on and shuts the library down.
static bool FailStartUp(const char* what)
{
    const char* reason = SDL_GetError();
    const std::string because = reason && *reason ? reason : "SDL gave no reason";
    SayFatal((std::string(ProgramName()) + ": cannot " + what + ": " + because + "\n").c_str());
    Kestova.Quit();
    return false;
}

// The only writer of the report's three lines; the tests and scripts that read them take this
// layout as it stands.
static void WriteReport(const LoopState& state, double seconds)
{
    const ViewWindow& view = viewWindow;
    const int total = imageWidth * imageHeight;
    const int inSet = total - escapedPixels;
    ILogSystem.Msg(2, "\n  Fractal '%s' with '%s' colormap calculated in %.2f seconds\n",
                   fractalNames[state.fractalIndex].name, colormapNames[state.colormapIndex].name, seconds);
    ILogSystem.Msg(2, "  Rendering a complex window of (%.3f,%.3fi)(%.3f,%.3fi) with %d iterations.\n", view.xMin,
                   view.yMax, view.xMax, view.yMin, maxIterations);
    ILogSystem.Msg(2, "  Fractal pixels: %d(%.2f%%). Non-fractal pixels: %d(%.2f%%)\n", inSet, inSet * 100.0 / total,
                   escapedPixels, escapedPixels * 100.0 / total);
    // The report reaches the log now, its three lines in one write: nothing else that writes the
    // file, another viewer in the same folder, comes between them.
    ILogSystem.EndGroup();
}

// ---------------------------------------------------------------------------------------------
// Module functions

void StartOpenMPRuntime()
{
    // The runtime has read the launcher's settings by its first parallel region (launcher/policy.cpp);
    // one that does nothing could be left out by the compiler.
    [[maybe_unused]] static volatile int team;
#pragma omp parallel
    {
#pragma omp master
        team = omp_get_num_threads();
    }
}

bool RunUnbound(bool (*phase)(), const CpuSet* cpus)
{
    // Where the policy binds the runtime's threads (launcher/policy.cpp), this one is on a single
    // CPU, and every thread started from it, such as SDL's timer, would share that CPU with it.
    CpuSet bound, widened;
    const bool widen = cpus && MoveThread(*cpus, bound);
    const bool done = phase();
    if (widen) MoveThread(bound, widened);
    return done;
}

bool StartUp()
{
    ILogSystem.Init(logFileName, 2, 2, windowTitle, nullptr, nullptr, nullptr);
    Kestova.Init(SDL_INIT_TIMER | SDL_INIT_VIDEO);  // a failure shows up as a refused video mode

    Kestova.videoTitle = windowTitle;
    Kestova.videoWidth = Uint16(imageWidth);
    Kestova.videoHeight = Uint16(imageHeight);
    Kestova.videoWindowed = 1;
    Kestova.videoSoftware = 1;
    if (!Kestova.SetVideoMode()) return FailStartUp("open a 1024x768 window");
    // Events the program never reads would only crowd SDL's queue, which drops what does not fit,
    // while a render keeps the loop from reading it.
    for (Uint8 unread : {SDL_MOUSEMOTION, SDL_KEYUP, SDL_MOUSEBUTTONUP}) SDL_EventState(unread, SDL_IGNORE);

    ITimeSystem->Init(0);
    ITimeSystem->SetRate(0, 20);

    SDL_Surface* screen = Kestova.screen;
    IPrimitives->BoxColor(screen, 0, 0, Sint16(screen->w), Sint16(screen->h), SDL_MapRGB(screen->format, 0, 0, 0));

    // Same size and pixel format as the screen, so that every presentation is a plain copy.
    const SDL_PixelFormat* format = screen->format;
    offscreenSurface = SDL_CreateRGBSurface(0, screen->w, screen->h, format->BitsPerPixel, format->Rmask, format->Gmask,
                                            format->Bmask, format->Amask);
    if (!offscreenSurface) return FailStartUp("create the 1024x768 offscreen image");
    betweenRowsHook = TakeInputDuringRender;
    return true;
}

void RunMainLoop(LoopState& state)
{
    SDL_Event event;
    for (;;) {
        if (state.redrawPending) {
            RunRenderCycle(state);
            state.redrawPending = false;
        }
        // Every event queued so far is handled before the next render, so a batch of changes
        // renders once.
        while (Kestova.Update(&event)) DispatchEvent(event, state);
        if (state.quitRequested) break;
    }
}

void ShutDown()
{
    betweenRowsHook = nullptr;  // the library it pumps is going away
    Kestova.FreeSurface(offscreenSurface);
    Kestova.Quit();
}

int RunViewer(const CpuSet* startingCpus)
{
    if (!RunUnbound(StartUp, startingCpus)) return 1;  // SDL starts its threads here
    StartWaitingPolicy(startingCpus);
    LoopState state;
    RunMainLoop(state);
    ShutDown();
    return 0;
}

void RunRenderCycle(const LoopState& state)
{
    AdaptWaiting();  // before the clock starts: it is no part of the render
    const int t0 = ITimeSystem->GetTimeNow();
    RenderFractal(state.fractalIndex, state.colormapIndex);
    const int t1 = ITimeSystem->GetTimeNow();
    WriteReport(state, GetTimeBetween(t0, t1) / 1000.0);
    escapedPixels = 0;
}

// SDL's queue drops what does not fit, and a slow render would otherwise leave the user's input to it.
void TakeInputDuringRender()
{
    Kestova.PumpEvents();
}

void DispatchEvent(const SDL_Event& event, LoopState& state)
{
    switch (event.type) {
    case SDL_KEYDOWN: HandleKey(event.key.keysym.sym, state); break;
    case SDL_MOUSEBUTTONDOWN: HandleMouseButton(event.button.button, event.button.x, event.button.y, state); break;
    case SDL_QUIT: state.quitRequested = true; break;
    case KESTOVA_NOTIFYEVENT:
        // The finished image, with the rows plotted after the last presentation, reaches the screen here.
        if (event.user.code != KESTOVA_NOTIFYCODE) break;
        Kestova.RenderNeeded(1);
        Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
        break;
    default: break;
    }
}
