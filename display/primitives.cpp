// Kestova_IPrimitives: a pixel and a box drawn straight into a surface's memory.
#include <algorithm>
#include <cstring>

#include "display/kestova.h"
#include "display/shared.h"

// ---------------------------------------------------------------------------------------------
// Globals

static Kestova_IPrimitives primitives;
Kestova_IPrimitives* IPrimitives = &primitives;

// ---------------------------------------------------------------------------------------------
// Internal functions

// Packs a colour into a 32-bit pixel of the given format, as SDL_MapRGBA would. Inlined by force,
// since it runs for every pixel drawn (docs/performance.md, "Packing a pixel").
static inline __attribute__((always_inline)) Uint32 PackPixel32(const SDL_PixelFormat* f, Uint8 r, Uint8 g, Uint8 b,
                                                                Uint8 a)
{
    return (Uint32(r >> f->Rloss) << f->Rshift) | (Uint32(g >> f->Gloss) << f->Gshift) |
           (Uint32(b >> f->Bloss) << f->Bshift) | ((Uint32(a >> f->Aloss) << f->Ashift) & f->Amask);
}

// 16- and 32-bit pixels are native integers, but a 24-bit one has no integer type: its bytes go
// in SDL's byte order, the most significant first on a big-endian machine.
static void StorePixel(Uint8* p, int bytesPerPixel, Uint32 pixel)
{
    switch (bytesPerPixel) {
    case 1: *p = Uint8(pixel); break;
    case 2: {
        const Uint16 pixel16 = Uint16(pixel);
        memcpy(p, &pixel16, 2);
        break;
    }
    case 3:
        if (SDL_BYTEORDER == SDL_BIG_ENDIAN) {
            p[0] = Uint8(pixel >> 16), p[1] = Uint8(pixel >> 8), p[2] = Uint8(pixel);
        } else {
            p[0] = Uint8(pixel), p[1] = Uint8(pixel >> 8), p[2] = Uint8(pixel >> 16);
        }
        break;
    default: memcpy(p, &pixel, 4); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

void Kestova_IPrimitives::PutPixelRGBA(SDL_Surface* surface, Sint16 x, Sint16 y, Uint8 r, Uint8 g, Uint8 b, Uint8 a,
                                       Uint8 autoLock)
{
    if (!surface) return;
    const SDL_Rect& clip = surface->clip_rect;
    if (x < clip.x || y < clip.y || x >= clip.x + clip.w || y >= clip.y + clip.h) return;

    const bool lock = autoLock && SDL_MUSTLOCK(surface);
    if (lock && SDL_LockSurface(surface) < 0) return;
    const SDL_PixelFormat* format = surface->format;
    Uint8* p = static_cast<Uint8*>(surface->pixels) + y * surface->pitch + x * format->BytesPerPixel;
    // The common case is written directly: it runs once for every pixel of every image.
    if (format->BytesPerPixel == 4) {
        const Uint32 pixel = PackPixel32(format, r, g, b, a);
        memcpy(p, &pixel, 4);
    } else
        StorePixel(p, format->BytesPerPixel, SDL_MapRGBA(surface->format, r, g, b, a));
    if (lock) SDL_UnlockSurface(surface);
    MarkDrawn();
}

void Kestova_IPrimitives::BoxColor(SDL_Surface* surface, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint32 colour)
{
    if (!surface) return;
    // Clipped here, in int, because SDL_Rect's 16-bit width cannot hold every box.
    const SDL_Rect& clip = surface->clip_rect;
    const int left = std::max<int>(std::min(x1, x2), clip.x);
    const int top = std::max<int>(std::min(y1, y2), clip.y);
    const int right = std::min<int>(std::max(x1, x2), clip.x + clip.w - 1);
    const int bottom = std::min<int>(std::max(y1, y2), clip.y + clip.h - 1);
    if (left > right || top > bottom) return;

    SDL_Rect box = {Sint16(left), Sint16(top), Uint16(right - left + 1), Uint16(bottom - top + 1)};
    SDL_FillRect(surface, &box, colour);
    MarkDrawn();
}
