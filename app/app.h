// Application shell: start-up, the main loop with its render cycle and report, the event
// dispatch, the user's commands, and shutdown: the viewer, which the executable's launcher loads
// (launcher/launcher.h), and whose ViewerMain calls StartUp (through RunUnbound), RunMainLoop and
// ShutDown in turn.
#pragma once

#include <SDL.h>
#include <sched.h>

// The main loop's state; main thread only.
struct LoopState {
    int fractalIndex = 1;        // row of fractalNames: "Mandelbrot-OpenMP"
    int colormapIndex = 4;       // row of colormapNames: "Plasma"
    bool quitRequested = false;  // leave the loop the next time the event queue is empty
    bool redrawPending = true;   // run a render cycle at the top of the next pass
};

constexpr int iterationStep = 100;    // what I adds to the limit and O takes off
constexpr int iterationFloor = 1000;  // the lowest limit the O key reaches
// The highest limit the I key reaches: the largest multiple of the step that fits in an int.
constexpr int iterationCeiling = 2147483647 / iterationStep * iterationStep;

// The keys and mouse buttons, each with the words every document uses for it; main thread only.
struct KeyCommand {
    SDLKey key;               // SDL 1.2 key symbol; modifiers are not looked at
    const char* name;         // as the key is labelled
    const char* effect;       // what it does, lower case, no full stop
    bool (*Run)(LoopState&);  // does it; true: something changed, so render again
};
struct MouseCommand {
    Uint8 button;                       // SDL 1.2 button number
    const char* name;                   // e.g. "Left button"
    const char* effect;                 // what a click does, lower case, no full stop
    void (*Run)(double mx, double my);  // rewrites the view window for a click at this pixel
};
extern const KeyCommand keyCommands[];  // in the order HandleKey looks them up; other keys do nothing
extern const int keyCommandCount;
extern const MouseCommand mouseCommands[];  // other buttons, the wheel among them, do nothing
extern const int mouseCommandCount;

// ---------------------------------------------------------------------------------------------
// Phases of the program

void StartOpenMPRuntime();  // first, as the viewer is loaded: the runtime reads the launcher's settings here
bool RunUnbound(bool (*phase)(), const cpu_set_t* cpus);  // a phase on these CPUs: the threads it starts are free
bool StartUp();  // log, library, window, offscreen image; false: reported on stderr, library shut down
void RunMainLoop(LoopState& state);  // renders when something changed, then handles the queued events, until quit
void ShutDown();                     // releases the offscreen image and shuts the library down

// ---------------------------------------------------------------------------------------------
// Pieces of the loop

void RunRenderCycle(const LoopState& state);  // one render and its three-line report
// How the OpenMP team waits (launcher/policy.cpp): StartWaitingPolicy once, with the CPUs the
// process started with (null: unknown, and the team never spins), then AdaptWaiting before every
// render, from what the machine did since the one before. Main thread only.
void StartWaitingPolicy(const cpu_set_t* cpus);
void AdaptWaiting();
void DispatchEvent(const SDL_Event& event, LoopState& state);  // hands one event to its command
void TakeInputDuringRender();  // the renderers' betweenRowsHook once StartUp has run: takes in SDL's events

// Each asks for a render when it changed something, and I, O and Space always do. A click off the
// image, in the bars around an enlarged window, does nothing.
void HandleKey(SDLKey key, LoopState& state);  // Escape, the arrows, I, O and Space; other keys do nothing
void HandleMouseButton(Uint8 button, Uint16 x, Uint16 y, LoopState& state);  // left recentres, right zooms
void RecentreView(double mx, double my);  // moves the view's centre to the clicked position
void ZoomView(double mx, double my);      // shrinks the view by a tenth toward the origin, shifted by the click
