// Random events, as a user and the window system can produce them, drawn by the weights of a mix:
// shared by the storms and the random sessions.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "support.h"

// What a random event may be. Every kind is one a real session can deliver, or close to it: the
// unknown types stand for whatever else SDL passes through.
enum class EventKind {
    tableKey,       // a key of the command table
    otherKey,       // any other key, with any modifiers
    keyRelease,     // a release of any key, the table's included
    buttonPress,    // any button, anywhere
    buttonRelease,  // any button, anywhere
    motion,         // the pointer moving, anywhere
    notification,   // the library's notification, with any code
    unknownType,    // an event type the viewer does not handle, with random contents
    windowClose,    // SDL_QUIT
};

// How often each kind of event comes up, by EventKind.
struct KindWeights {
    int tableKey, otherKey, keyRelease, buttonPress, buttonRelease, motion, notification, unknownType, windowClose;
};

// How often each key of the command table is the one pressed.
struct KeyWeights {
    int escape, left, right, down, up, i, o, space;
};

// How often each button is the one pressed or released.
struct ButtonWeights {
    int left, right, other;  // other: the middle one, the wheel, or a button no mouse has
};

// The weights of one kind of session.
struct Mix {
    const char* name;
    KindWeights kinds;
    KeyWeights keys;
    ButtonWeights buttons;
    int outsidePercent;  // share of pointer positions outside the image
};

// The command table's keys, each with its weight in a mix.
struct TableKey {
    using Weight = int KeyWeights::*;
    SDLKey key;
    Weight weight;
};
inline constexpr TableKey tableKeys[] = {
    {SDLK_ESCAPE, &KeyWeights::escape}, {SDLK_LEFT, &KeyWeights::left},   {SDLK_RIGHT, &KeyWeights::right},
    {SDLK_DOWN, &KeyWeights::down},     {SDLK_UP, &KeyWeights::up},       {SDLK_i, &KeyWeights::i},
    {SDLK_o, &KeyWeights::o},           {SDLK_SPACE, &KeyWeights::space},
};

inline int Pick(std::mt19937& random, const std::vector<int>& weights)
{
    return std::discrete_distribution<int>(weights.begin(), weights.end())(random);
}

inline int Uniform(std::mt19937& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

inline EventKind PickKind(std::mt19937& random, const KindWeights& w)
{
    return EventKind(Pick(random, {w.tableKey, w.otherKey, w.keyRelease, w.buttonPress, w.buttonRelease, w.motion,
                                   w.notification, w.unknownType, w.windowClose}));
}

inline SDLKey PickTableKey(std::mt19937& random, const KeyWeights& keys)
{
    std::vector<int> weights;
    for (const TableKey& k : tableKeys) weights.push_back(keys.*k.weight);
    return tableKeys[Pick(random, weights)].key;
}

inline bool IsTableKey(int sym)
{
    for (const TableKey& k : tableKeys)
        if (sym == k.key) return true;
    return false;
}

// A pointer position inside the window, or anywhere else a 16-bit coordinate reaches.
inline void Position(std::mt19937& random, const Mix& mix, Uint16* x, Uint16* y)
{
    *x = Uint16(Uniform(random, 0, imageWidth - 1));
    *y = Uint16(Uniform(random, 0, imageHeight - 1));
    if (Uniform(random, 0, 99) >= mix.outsidePercent) return;
    switch (Uniform(random, 0, 2)) {
    case 0: *x = Uint16(Uniform(random, imageWidth, 65535)); break;
    case 1: *y = Uint16(Uniform(random, imageHeight, 65535)); break;
    default: *x = 65535, *y = 65535; break;
    }
}

// Picks a value of a table with equal odds.
template <typename T, size_t N> T AnyOf(std::mt19937& random, const T (&values)[N])
{
    return values[Uniform(random, 0, int(N) - 1)];
}

inline SDL_Event RandomEvent(std::mt19937& random, const Mix& mix)
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    const EventKind kind = PickKind(random, mix.kinds);
    switch (kind) {
    case EventKind::tableKey:
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = PickTableKey(random, mix.keys);
        event.key.keysym.mod = SDLMod(Uniform(random, 0, 0xffff));  // modifiers are not looked at
        break;
    case EventKind::otherKey: {
        int sym;
        do sym = Uniform(random, 0, SDLK_LAST - 1);
        while (IsTableKey(sym));
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = SDLKey(sym);
        event.key.keysym.mod = SDLMod(Uniform(random, 0, 0xffff));
        break;
    }
    case EventKind::keyRelease:
        event.type = SDL_KEYUP;
        event.key.keysym.sym =
            Uniform(random, 0, 1) ? AnyOf(random, tableKeys).key : SDLKey(Uniform(random, 0, SDLK_LAST - 1));
        break;
    case EventKind::buttonPress:
    case EventKind::buttonRelease: {
        static const Uint8 otherButtons[] = {0,  SDL_BUTTON_MIDDLE, SDL_BUTTON_WHEELUP, SDL_BUTTON_WHEELDOWN, 6, 7, 8,
                                             255};
        const ButtonWeights& b = mix.buttons;
        const int which = Pick(random, {b.left, b.right, b.other});
        const bool press = kind == EventKind::buttonPress;
        event.type = press ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.button = which == 0   ? SDL_BUTTON_LEFT
                              : which == 1 ? SDL_BUTTON_RIGHT
                                           : AnyOf(random, otherButtons);
        event.button.state = press ? SDL_PRESSED : SDL_RELEASED;
        Position(random, mix, &event.button.x, &event.button.y);
        break;
    }
    case EventKind::motion:
        event.type = SDL_MOUSEMOTION;
        Position(random, mix, &event.motion.x, &event.motion.y);
        event.motion.state = Uint8(Uniform(random, 0, 255));
        break;
    case EventKind::notification: {
        static const int codes[] = {1, 1, 0, 2, -1, 30, 2147483647, -2147483647 - 1};
        event.user.type = KESTOVA_NOTIFYEVENT;
        event.user.code = AnyOf(random, codes);
        break;
    }
    case EventKind::unknownType: {
        Uint8* bytes = reinterpret_cast<Uint8*>(&event);
        for (size_t i = 0; i < sizeof event; ++i) bytes[i] = Uint8(Uniform(random, 0, 255));
        do event.type = Uint8(Uniform(random, 0, 255));
        while (event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_QUIT ||
               event.type == KESTOVA_NOTIFYEVENT);
        break;
    }
    case EventKind::windowClose: event.type = SDL_QUIT; break;
    }
    return event;
}
