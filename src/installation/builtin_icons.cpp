/*
 * Paints pixel-art icons in code and returns them as encoded PNG or GIF bytes. A name is looked up
 * in a table that gives a drawing style and two colours, and a hash of the same name seeds the
 * noise, so a name gives the same pixels on each call. One routine paints a 16 by 16 tile of ARGB
 * pixels. A still icon is that tile enlarged and encoded; an animated one is four such tiles
 * reduced to one shared palette. The two static tables are constant, so calls share no changing
 * state.
 */
#include "installation/builtin_icons.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "platform/fnv.hpp"
#include "platform/image/encode.hpp"

namespace wrenfold::installation {

namespace {

// The drawing code below also uses literal positions (13, 14, and 15 in the centre formulas) that
// assume 16, so changing this value alone would break the pictures.
constexpr int kTile = 16;
using Tile = std::array<std::uint32_t, kTile * kTile>;  // 0xAARRGGBB

// The colours in the table carry no alpha. Without these top bits a pixel would count as fully
// transparent, and shade() would keep it so, because it passes alpha through unchanged.
constexpr std::uint32_t rgb(std::uint32_t c) { return 0xFF000000u | c; }

// `c` made lighter (f > 1) or darker (f < 1).
std::uint32_t shade(std::uint32_t c, double f) {
    // Scales one channel and puts it back in its place. The clamp keeps a bright channel from
    // spilling into the next one: 0xF5 * 1.18 is 289.1 and becomes 255. Fractions are cut off.
    const auto ch = [&](int shift) {
        const double v = ((c >> shift) & 0xFF) * f;
        return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)) << shift;
    };
    return (c & 0xFF000000u) | ch(16) | ch(8) | ch(0);
}

// A small deterministic noise per icon, in four steps.
struct Noise {
    std::uint32_t seed;
    // Returns 0 to 3 from the seed and the position alone. Callers subtract 1.5, the middle of
    // that range, to get an even spread around zero. The arithmetic is unsigned so that the large
    // products wrap instead of overflowing a signed int.
    int at(int x, int y) const {
        const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
        std::uint32_t h = seed ^ (ux * 374761393u + uy * 668265263u);
        h = (h ^ (h >> 13)) * 1274126177u;
        return static_cast<int>((h ^ (h >> 16)) & 3);
    }
};

// Picks the branch in draw(). Block, Mob and Fire change with the frame number; the other styles
// paint the same tile for each frame.
enum class Style { Block, Stone, Ore, Grass, Log, Leaves, Glass, Head, Mob, Sword, Barrier, Shelf, Chest, Tnt, Target, Fire };

// Both colours are 0xRRGGBB without alpha. What they paint depends on the style: for Sword, base
// is the blade and accent the grip; for Grass, accent is the turf over a base of soil.
struct Spec {
    Style style;
    std::uint32_t base;
    std::uint32_t accent;
};

// The keys view string literals, which live as long as the program. A new icon needs a row here
// and an entry in builtin_icon_names(); a name listed there but absent here would yield no bytes.
const std::map<std::string_view, Spec>& specs() {
    static const std::map<std::string_view, Spec> m = {
        {"allay.gif", {Style::Mob, 0x5FD3F5, 0x2B5C9E}},
        {"anvil.png", {Style::Stone, 0x4A4A4E, 0x2E2E31}},
        {"barrier.png", {Style::Barrier, 0xE03030, 0xFFFFFF}},
        {"bee.gif", {Style::Mob, 0xF2C53D, 0x3A2A10}},
        {"block.gif", {Style::Block, 0x8F6BD6, 0x3FC7A0}},
        {"bookshelf.png", {Style::Shelf, 0xA07A47, 0x7A2E2E}},
        {"campfire.gif", {Style::Fire, 0x6B4A2B, 0xFFA51F}},
        {"cherry_leaves.png", {Style::Leaves, 0xF2A7C8, 0xD97BA6}},
        {"chest.png", {Style::Chest, 0xB0782F, 0x3D2A14}},
        {"coal_ore.png", {Style::Ore, 0x7F7F7F, 0x222222}},
        {"cobblestone.png", {Style::Stone, 0x7A7A7A, 0x505050}},
        {"command_block.png", {Style::Block, 0xC77B3A, 0xE8D3B0}},
        {"copper_block.png", {Style::Block, 0xC26B4A, 0xE79C7A}},
        {"crafting_table.png", {Style::Shelf, 0x9C6B3C, 0x5A3A1E}},
        {"creeper_head.png", {Style::Head, 0x5BBF45, 0x101810}},
        {"diamond_block.png", {Style::Block, 0x5DE0D6, 0xD8FFFB}},
        {"dirt.png", {Style::Block, 0x8B5E3C, 0x6A4529}},
        {"dragon_head.png", {Style::Head, 0x1E1B24, 0xC65BF2}},
        {"emerald_block.png", {Style::Block, 0x2ECC71, 0xA6F5C4}},
        {"glass.png", {Style::Glass, 0xDDF3FA, 0xA9D6E5}},
        {"glowstone.png", {Style::Ore, 0xC99A4A, 0xFFE27A}},
        {"gold_block.png", {Style::Block, 0xF5D04A, 0xFFF3A8}},
        {"grass_block.png", {Style::Grass, 0x8B5E3C, 0x6DBA3F}},
        {"iron_block.png", {Style::Block, 0xD8D8D8, 0xFFFFFF}},
        {"iron_sword.png", {Style::Sword, 0xE6E6E6, 0x6B4A2B}},
        {"lodestone.png", {Style::Stone, 0x8E8E92, 0xB3B3B8}},
        {"magma_block.png", {Style::Ore, 0x5A1E10, 0xFF7A1F}},
        {"minecraft.png", {Style::Grass, 0x8B5E3C, 0x5FAE3A}},
        {"netherrack.png", {Style::Stone, 0x7A2A2A, 0x5A1C1C}},
        {"oak_leaves.png", {Style::Leaves, 0x4E9A2E, 0x3A7A20}},
        {"oak_log.png", {Style::Log, 0x6B4F2E, 0xB8925A}},
        {"packed_ice.png", {Style::Block, 0x8DB4F2, 0xC8DCFF}},
        {"parrot.gif", {Style::Mob, 0xE0342C, 0x2FA84F}},
        {"piglin.gif", {Style::Mob, 0xE8A09A, 0x6B3A1E}},
        {"piglin_head.png", {Style::Head, 0xE8A09A, 0x3A1E10}},
        {"pufferfish.png", {Style::Head, 0xF2C53D, 0x2B5C9E}},
        {"redstone_block.png", {Style::Block, 0xB3150C, 0xFF4A3A}},
        {"skeleton_skull.png", {Style::Head, 0xCFCFC4, 0x2A2A2A}},
        {"slime_block.png", {Style::Glass, 0x7ED957, 0x4CAF2A}},
        {"snow_block.png", {Style::Block, 0xF4F9FF, 0xFFFFFF}},
        {"squid.gif", {Style::Mob, 0x2C4A6E, 0x9FD3FF}},
        {"stone.png", {Style::Stone, 0x8A8A8A, 0x6E6E6E}},
        {"strider.gif", {Style::Mob, 0xA3302F, 0xF0E0C0}},
        {"stripped_bamboo_block.png", {Style::Log, 0xD9C25A, 0xB59E3A}},
        {"target.png", {Style::Target, 0xE8DCC8, 0xD02A2A}},
        {"tnt.png", {Style::Tnt, 0xD6342A, 0xF2F2F2}},
        {"warden.gif", {Style::Mob, 0x0F3D46, 0x3FE0E6}},
    };
    return m;
}

// Writes each pixel of the tile, so it has to run before any detail is set on top. The colour is
// made opaque here, which lets callers pass a plain table colour.
void fill_block(Tile& t, std::uint32_t base, const Noise& n, double spread) {
    for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x) {
            // With a spread of 0.12, noise 0 gives 0.82 and noise 3 gives 1.18. The edge terms add
            // to this once per pixel; the top right and bottom left corners get both, a net -0.04.
            double f = 1.0 + (n.at(x, y) - 1.5) * spread;
            if (x == 0 || y == 0) f += 0.18;                   // light from the top left
            if (x == kTile - 1 || y == kTile - 1) f -= 0.22;  // shadow at the bottom right
            t[y * kTile + x] = shade(rgb(base), f);
        }
}

// Points outside the tile are dropped, so shapes may be shifted or run over the edge without
// checks of their own.
void set(Tile& t, int x, int y, std::uint32_t argb) {
    if (x >= 0 && y >= 0 && x < kTile && y < kTile) t[y * kTile + x] = argb;
}

// A face: eyes and a mouth on the front of a head or a creature.
void face(Tile& t, std::uint32_t dark, int dy, bool blink) {
    // The eye columns mirror each other about the middle (4 + 11 = 5 + 10 = 15). An open eye is
    // two pixels high; a blink leaves its upper row.
    for (int x : {4, 5, 10, 11}) {
        set(t, x, 6 + dy, rgb(dark));
        if (!blink) set(t, x, 7 + dy, rgb(dark));
    }
    for (int x = 6; x <= 9; ++x) set(t, x, 10 + dy, rgb(dark));
    set(t, 6, 11 + dy, rgb(dark));
    set(t, 9, 11 + dy, rgb(dark));
}

Tile draw(const Spec& s, std::uint32_t seed, int frame) {
    // All pixels start fully transparent. Sword and Barrier rely on this for their background, as
    // they fill nothing first.
    Tile t{};
    // This noise changes from frame to frame and makes the flames flicker; the one below depends
    // on the seed alone, so surfaces keep their grain through an animation.
    const Noise n{seed + static_cast<std::uint32_t>(frame) * 7919u};
    const Noise still{seed};
    switch (s.style) {
        case Style::Block:
            fill_block(t, frame ? shade(rgb(s.base), 1.0 + 0.08 * frame) : s.base, still, 0.06);
            for (int i = 3; i < 13; i += 4) set(t, i, i, shade(rgb(s.accent), 1.0));
            if (frame) {
                // The animated block turns its colour towards the accent.
                const double k = frame / 4.0;
                for (auto& p : t) p = shade(p, 1.0 - 0.1 * k);
                // A square outline that shrinks as the frame number grows: 10 pixels wide in frame
                // 1, then 8, then 6. It comes after the darkening above and so keeps the full
                // accent colour.
                for (int x = 2 + frame; x < 14 - frame; ++x) {
                    set(t, x, 2 + frame, rgb(s.accent));
                    set(t, x, 13 - frame, rgb(s.accent));
                    set(t, 2 + frame, x, rgb(s.accent));
                    set(t, 13 - frame, x, rgb(s.accent));
                }
            }
            break;
        case Style::Stone:
            fill_block(t, s.base, still, 0.12);
            // Candidates lie on slanted lines (x = 0, 7, 14 in row 0; x = 4, 11 in row 1), and the
            // noise keeps those with a value of 2 or 3, which breaks the lines into specks.
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x)
                    if ((x + 3 * y) % 7 == 0 && still.at(x, y) > 1) set(t, x, y, rgb(s.accent));
            break;
        case Style::Ore:
            fill_block(t, s.base, still, 0.1);
            // Seven spots, each placed by different shifts of the seed and made of a pixel, a
            // darker one to its right and a lighter one below. Spots may overlap.
            for (int k = 0; k < 7; ++k) {
                const int x = 2 + (static_cast<int>(seed >> (k * 3)) % 11);
                const int y = 2 + (static_cast<int>(seed >> (k * 2 + 5)) % 11);
                set(t, x, y, rgb(s.accent));
                set(t, x + 1, y, shade(rgb(s.accent), 0.85));
                set(t, x, y + 1, shade(rgb(s.accent), 1.1));
            }
            break;
        case Style::Grass:
            fill_block(t, s.base, still, 0.1);
            for (int x = 0; x < kTile; ++x) {
                // The turf is 3 to 5 pixels deep: one more where the noise is odd, and one more in
                // columns 0, 5, 10 and 15, for a ragged lower edge.
                const int depth = 3 + (still.at(x, 0) & 1) + (x % 5 == 0 ? 1 : 0);
                for (int y = 0; y < depth; ++y) set(t, x, y, shade(rgb(s.accent), 1.0 + (still.at(x, y) - 1.5) * 0.08));
            }
            break;
        case Style::Log:
            fill_block(t, s.base, still, 0.08);
            for (int y = 0; y < kTile; ++y)
                for (int x = 1; x < kTile; x += 3) set(t, x, y, shade(rgb(s.base), 0.75));
            for (int y = 4; y < 12; ++y)
                for (int x = 4; x < 12; ++x) {
                    // Doubling the coordinates puts the centre, 7.5, on a whole number. Over this
                    // 8 by 8 patch the larger distance is 1, 3, 5 or 7, giving rings 0 to 3, light
                    // and dark in turn.
                    const int ring = std::max(std::abs(2 * x - 15), std::abs(2 * y - 15)) / 2;
                    set(t, x, y, shade(rgb(s.accent), ring % 2 ? 0.85 : 1.05));
                }
            break;
        case Style::Leaves:
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x) {
                    // One noise value decides all: 2 and 3 take the base colour, 0 and 1 the
                    // accent, and 0 on every third diagonal leaves a transparent hole.
                    const int v = still.at(x, y);
                    set(t, x, y, v == 0 && (x + y) % 3 == 0 ? 0 : shade(rgb(v > 1 ? s.base : s.accent), 0.9 + 0.07 * v));
                }
            break;
        case Style::Glass:
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x) {
                    // The frame is opaque, while the pane inside gets alpha 0x60, so what lies
                    // behind shows through.
                    const bool edge = x == 0 || y == 0 || x == kTile - 1 || y == kTile - 1;
                    set(t, x, y, edge ? rgb(s.accent) : (s.base & 0xFFFFFF) | 0x60000000u);
                }
            for (int i = 3; i < 7; ++i) set(t, i, 9 - i, rgb(0xFFFFFF));
            break;
        case Style::Head:
            fill_block(t, s.base, still, 0.08);
            face(t, s.accent, 0, false);
            break;
        case Style::Mob: {
            // A round creature that bobs and blinks.
            const std::uint32_t sky = rgb(0x20283A);
            // The background must be opaque because animated() drops alpha.
            t.fill(sky);
            // Frames 0 to 3 sit at 0, -1, -1, 0, so the body rises and settles as the loop
            // repeats.
            const int dy = (frame == 1 || frame == 2) ? -1 : 0;
            for (int y = 2; y < 14; ++y)
                for (int x = 2; x < 14; ++x) {
                    // Squared distance in half pixels: a limit of 150 is a radius of about 6.1
                    // pixels. Noise is read at the unshifted y, so the grain moves with the body.
                    const int dx2 = (2 * x - 15) * (2 * x - 15), dy2 = (2 * y - 15) * (2 * y - 15);
                    if (dx2 + dy2 <= 150) set(t, x, y + dy, shade(rgb(s.base), 1.0 + (still.at(x, y) - 1.5) * 0.06 + (y < 6 ? 0.1 : 0)));
                }
            face(t, s.accent, dy, frame == 3);
            break;
        }
        case Style::Sword:
            for (int i = 3; i < 14; ++i) {
                set(t, i, 15 - i, rgb(s.base));
                set(t, i + 1, 15 - i, shade(rgb(s.base), 0.8));
            }
            // The grip covers the two lowest blade pixels, and the guard then crosses both at (4,
            // 11), so the order of the three loops matters.
            for (int i = 0; i < 4; ++i) set(t, 1 + i, 14 - i, rgb(s.accent));
            for (int i = -2; i <= 2; ++i) set(t, 4 + i, 11 + i, rgb(0x444444));
            break;
        case Style::Barrier:
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x) {
                    const int r2 = (2 * x - 15) * (2 * x - 15) + (2 * y - 15) * (2 * y - 15);
                    // In half pixels, 196 is a radius of 7 and 110 one of about 5.2, which makes
                    // the ring. The second test adds a bar three pixels wide from top left to
                    // bottom right.
                    if ((r2 <= 196 && r2 >= 110) || (std::abs(x - y) <= 1 && r2 < 196)) set(t, x, y, rgb(s.base));
                }
            break;
        case Style::Shelf:
            fill_block(t, s.base, still, 0.06);
            for (int row : {2, 9})
                for (int x = 1; x < 15; ++x) {
                    // Three colours repeat while brightness alternates between odd and even
                    // columns, so the pattern of spines recurs every six columns.
                    const std::uint32_t book = shade(rgb(x % 3 == 0 ? s.accent : x % 3 == 1 ? 0x2E4A7A : 0x2E6B3A), 0.9 + 0.1 * (x % 2));
                    for (int y = row; y < row + 5; ++y) set(t, x, y, book);
                }
            break;
        case Style::Chest:
            fill_block(t, s.base, still, 0.06);
            for (int x = 0; x < kTile; ++x) set(t, x, 6, rgb(s.accent));
            // The clasp is set after the dark seam in row 6 so that it lies over it.
            for (int y = 5; y < 9; ++y)
                for (int x = 7; x < 9; ++x) set(t, x, y, rgb(0xD8D8D8));
            break;
        case Style::Tnt:
            fill_block(t, s.base, still, 0.05);
            for (int y = 5; y < 11; ++y)
                for (int x = 0; x < kTile; ++x) set(t, x, y, rgb(s.accent));
            for (int x = 3; x < 13; x += 4)
                for (int y = 6; y < 10; ++y) set(t, x, y, rgb(0x202020));
            break;
        case Style::Target:
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x) {
                    // Distances 1 to 15 divided by 3 give rings 0 to 5. Even rings take the
                    // accent, so the centre is accent and the outermost edge base.
                    const int ring = std::max(std::abs(2 * x - 15), std::abs(2 * y - 15)) / 3;
                    set(t, x, y, rgb(ring % 2 ? s.base : s.accent));
                }
            break;
        case Style::Fire: {
            t.fill(rgb(0x141018));
            for (int x = 2; x < 14; ++x) {
                set(t, x, 13, rgb(s.base));
                set(t, x, 14, shade(rgb(s.base), 0.8));
            }
            for (int x = 4; x < 12; ++x) {
                // Flame height is 3 to 8 rows, counted up from row 12. At 8, rows 12 to 9 take the
                // accent and rows 8 to 5 the paler tip colour.
                const int h = 3 + ((x * 5 + frame * 3 + static_cast<int>(n.at(x, frame))) % 6);
                for (int y = 12; y > 12 - h; --y) set(t, x, y, rgb(y > 12 - h / 2 ? s.accent : 0xFFE27A));
            }
            break;
        }
    }
    return t;
}

// Enlarges a tile to size × size, nearest neighbour.
image::Rgba enlarge(const Tile& t, int size) {
    image::Rgba out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Multiplying before dividing keeps the index within 0 to 15: at size 300, row 299
            // gives 4784 / 300 = 15. There a tile pixel covers 18 or 19 output pixels; at 512 it
            // covers exactly 32. The size must be above zero.
            const std::uint32_t p = t[(y * kTile / size) * kTile + x * kTile / size];
            auto* o = &out.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            // The tile packs alpha in the top byte, while the output wants the bytes in the order
            // red, green, blue, alpha.
            o[0] = static_cast<std::uint8_t>(p >> 16);
            o[1] = static_cast<std::uint8_t>(p >> 8);
            o[2] = static_cast<std::uint8_t>(p);
            o[3] = static_cast<std::uint8_t>(p >> 24);
        }
    return out;
}

std::vector<std::uint8_t> animated(const Spec& s, std::uint32_t seed, int size) {
    // draw() is written for frames 0 to 3, so another count needs changes there too.
    constexpr int kFrames = 4;
    std::vector<Tile> tiles;
    for (int f = 0; f < kFrames; ++f) tiles.push_back(draw(s, seed, f));
    // One palette serves all frames, in the order colours are first met, so all tiles must be
    // drawn before any frame is indexed.
    std::vector<std::uint32_t> palette;
    std::map<std::uint32_t, std::uint8_t> index;
    for (const auto& t : tiles)
        for (const std::uint32_t p : t) {
            const std::uint32_t c = p & 0xFFFFFF;
            // An index is one byte, so the palette stops at 256 colours. A colour met after that
            // stays out of the map and is shown as entry 0 below.
            if (!index.contains(c) && palette.size() < 256) {
                index.emplace(c, static_cast<std::uint8_t>(palette.size()));
                palette.push_back(c);
            }
        }
    std::vector<image::IndexedFrame> frames;
    for (const auto& t : tiles) {
        image::IndexedFrame f;
        f.indices.resize(static_cast<std::size_t>(size) * size);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Uses the same scaling as enlarge(), and the same alpha mask as the palette pass;
                // without the mask the lookup would miss.
                const std::uint32_t c = t[(y * kTile / size) * kTile + x * kTile / size] & 0xFFFFFF;
                const auto it = index.find(c);
                f.indices[static_cast<std::size_t>(y) * size + x] = it == index.end() ? 0 : it->second;
            }
        frames.push_back(std::move(f));
    }
    return image::encode_gif(size, size, palette, frames, 25);
}

}  // namespace

// Has to hold the same names as specs(), since nothing here derives one from the other.
const std::vector<std::string_view>& builtin_icon_names() {
    static const std::vector<std::string_view> names = {
        "allay.gif",        "anvil.png",        "barrier.png",     "bee.gif",
        "block.gif",        "bookshelf.png",    "campfire.gif",    "cherry_leaves.png",
        "chest.png",        "coal_ore.png",     "cobblestone.png", "command_block.png",
        "copper_block.png", "crafting_table.png", "creeper_head.png", "diamond_block.png",
        "dirt.png",         "dragon_head.png",  "emerald_block.png", "glass.png",
        "glowstone.png",    "gold_block.png",   "grass_block.png", "iron_block.png",
        "iron_sword.png",   "lodestone.png",    "magma_block.png", "minecraft.png",
        "netherrack.png",   "oak_leaves.png",   "oak_log.png",     "packed_ice.png",
        "parrot.gif",       "piglin.gif",       "piglin_head.png", "pufferfish.png",
        "redstone_block.png", "skeleton_skull.png", "slime_block.png", "snow_block.png",
        "squid.gif",        "stone.png",        "strider.gif",     "stripped_bamboo_block.png",
        "target.png",       "tnt.png",          "warden.gif"};
    return names;
}

std::optional<std::vector<std::uint8_t>> builtin_icon_bytes(std::string_view name) {
    const auto it = specs().find(name);
    if (it == specs().end()) return std::nullopt;
    // The whole name is hashed, extension included. That is why grass_block.png and minecraft.png,
    // with the same style and base colour, still differ in grain; renaming an icon changes its
    // pattern.
    const std::uint32_t seed = hash::fnv1a32(name);
    const int size = name == "minecraft.png" ? 512 : 300;
    // The ending of the name alone chooses the format. A still icon uses frame 0, the one without
    // animation effects.
    if (name.ends_with(".gif")) return animated(it->second, seed, size);
    return image::encode_png(enlarge(draw(it->second, seed, 0), size));
}

}  // namespace wrenfold::installation
