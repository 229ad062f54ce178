// The viewer's shell: start-up, the main loop and its render cycle, the user's commands, shutdown.
//
// The executable's launcher (launcher/launcher.h) loads the viewer, whose ViewerMain (app/viewer.cpp)
// runs RunViewer: StartUp through RunUnbound, the waiting policy, then RunMainLoop and ShutDown.
// Everything here runs on the main thread. Its program-wide values are the tables below, which
// nobody writes. The other folders' values it writes, on the main thread only and never during a
// render: fractal/'s viewWindow and maxIterations (the commands), escapedPixels (RunRenderCycle) and
// betweenRowsHook (StartUp, ShutDown), colour/'s offscreenSurface (StartUp, ShutDown).
#pragma once

#include <SDL.h>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// The main loop's state

// Owned by RunMainLoop's caller; read and written by the main thread only.
struct LoopState {
    int fractalIndex = 1;        // row of fractalNames: "Mandelbrot-OpenMP"
    int colormapIndex = 4;       // row of colormapNames: "Plasma"
    bool quitRequested = false;  // leave the loop the next time the event queue is empty
    bool redrawPending = true;   // run a render cycle at the top of the next pass
};

constexpr int iterationStep = 100;    // what I adds to the limit and O takes off
constexpr int iterationFloor = 1000;  // the lowest limit the O key reaches
constexpr int iterationCeiling = 2147483647 / iterationStep * iterationStep;  // the I key's highest: fits in an int

// ---------------------------------------------------------------------------------------------
// The commands: the one account of the keys and buttons, which the README, the manual page and the
// metainfo repeat word for word. Constant: nobody writes them.

struct KeyCommand {
    SDLKey key;               // SDL 1.2 key symbol; modifiers are not looked at
    const char* name;         // as the key is labelled
    const char* effect;       // what it does, lower case, no full stop
    bool (*Run)(LoopState&);  // does it, on the main thread; true: something changed, so render again
};
struct MouseCommand {
    Uint8 button;                       // SDL 1.2 button number
    const char* name;                   // e.g. "Left button"
    const char* effect;                 // what a click does, lower case, no full stop
    void (*Run)(double mx, double my);  // rewrites the view window for a click at this pixel, on the main thread
};
extern const KeyCommand keyCommands[];      // in the order HandleKey looks them up; other keys do nothing
extern const int keyCommandCount;           // the rows of keyCommands
extern const MouseCommand mouseCommands[];  // other buttons, the wheel among them, do nothing
extern const int mouseCommandCount;         // the rows of mouseCommands

// ---------------------------------------------------------------------------------------------
// Phases of the program, each on the main thread

void StartOpenMPRuntime();  // first, as the viewer is loaded: the runtime reads the launcher's settings here
bool RunUnbound(bool (*phase)(), const CpuSet* cpus);  // a phase on these CPUs: the threads it starts are free
bool StartUp();  // log, library, window, offscreen image, betweenRowsHook; false: said on stderr, library down
void RunMainLoop(LoopState& state);  // renders when something changed, then handles the queued events, until quit
void ShutDown();                     // clears betweenRowsHook, releases the offscreen image, shuts the library down
int RunViewer(const CpuSet* startingCpus);  // the phases above in turn, as a user runs the viewer; its exit status

// ---------------------------------------------------------------------------------------------
// Pieces of the loop, each on the main thread

void RunRenderCycle(const LoopState& state);  // AdaptWaiting, one render, its three-line report, escapedPixels reset
bool StartWaitingPolicy(const CpuSet* cpus);  // once, with the starting CPUs (null: unknown, the team never spins);
                                              // true: AdaptWaiting decides before every render
void AdaptWaiting();  // before every render: how the team waits (launcher/policy.cpp), from the machine since the last
void DispatchEvent(const SDL_Event& event, LoopState& state);  // hands one event to its command
void TakeInputDuringRender();  // the renderers' betweenRowsHook once StartUp has run: takes in SDL's events

// The commands' entry points. Each asks for a render when it changed something, and I, O and Space
// always do. A click off the image, in the bars around an enlarged window, does nothing.
void HandleKey(SDLKey key, LoopState& state);  // Escape, the arrows, I, O and Space; other keys do nothing
void HandleMouseButton(Uint8 button, Uint16 x, Uint16 y, LoopState& state);  // left recentres, right zooms
void RecentreView(double mx, double my);  // moves viewWindow's centre to the clicked position
void ZoomView(double mx, double my);      // shrinks viewWindow by a tenth toward the origin, shifted by the click
