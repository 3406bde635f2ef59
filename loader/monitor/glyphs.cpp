// The monitor's glyph pictures, one string per set: glyph after glyph, row after row.
#include "loader/monitor/monitor_internal.h"

namespace {
// 4 x 5: the digits, a dash, a G, and a one as a single bar (with a small 0 beside it: "10").
constexpr char kSmall[] =
    ".##." "#..#" "#..#" "#..#" ".##."  // 0
    "..#." ".##." "..#." "..#." ".###"  // 1
    ".##." "#..#" "..#." ".#.." "####"  // 2
    "###." "...#" ".##." "...#" "###."  // 3
    "#..#" "#..#" "####" "...#" "...#"  // 4
    "####" "#..." "###." "...#" "###."  // 5
    ".##." "#..." "###." "#..#" ".##."  // 6
    "####" "...#" "..#." ".#.." ".#.."  // 7
    ".##." "#..#" ".##." "#..#" ".##."  // 8
    ".##." "#..#" ".###" "...#" ".##."  // 9
    "...." "...." "####" "...." "...."  // dash
    ".###" "#..." "#.##" "#..#" ".###"  // G
    "#..." "#..." "#..." "#..." "#...";  // one as a bar

// 5 x 5: a bar, and two narrow zeros sharing their middle stroke (with the bar before them: "100").
constexpr char kSpeed[] =
    "#...." "#...." "#...." "#...." "#...."
    "#####" "#.#.#" "#.#.#" "#.#.#" "#####";

// 3 x 4: L O A D R P S.
constexpr char kLetter[] =
    "#.." "#.." "#.." "###"
    "###" "#.#" "#.#" "###"
    ".#." "#.#" "###" "#.#"
    "##." "#.#" "#.#" "##."
    "##." "#.#" "##." "#.#"
    "##." "#.#" "##." "#.."
    ".##" "#.." "..#" "##.";

constexpr char kSlashPicture[] = "...#" "..#." ".#.." "#...";

// 8 x 9: the digits and a percent sign.
constexpr char kBig[] =
    "..####.." ".##..##." "##....##" "##....##" "##....##" "##....##" "##....##" ".##..##." "..####.."  // 0
    "...###.." ".#####.." ".#####.." "...###.." "...###.." "...###.." "...###.." ".#######" ".#######"  // 1
    "..####.." ".##..##." ".....##." "....##.." "...##..." "..##...." ".##....." ".#######" ".#######"  // 2
    ".######." "##....##" "......##" "...####." "......##" "......##" "......##" "##....##" ".######."  // 3
    "....###." "...####." "..##.##." ".##..##." "##...##." "########" ".....##." ".....##." ".....##."  // 4
    "########" "##......" "##......" "#######." "......##" "......##" "......##" "##....##" ".######."  // 5
    "..#####." ".##....." "##......" "#######." "##....##" "##....##" "##....##" "##....##" ".######."  // 6
    "########" "......##" ".....##." "....##.." "...##..." "...##..." "...##..." "...##..." "...##..."  // 7
    ".######." "##....##" "##....##" ".######." "##....##" "##....##" "##....##" "##....##" ".######."  // 8
    ".######." "##....##" "##....##" "##....##" ".#######" "......##" "......##" ".....##." ".#####.."  // 9
    ".##...##" ".##..##." "....##.." "...##..." "..##...." ".##....." "##..##.." "#...##.." "........";  // %

static_assert(sizeof(kSmall) == 13 * 4 * 5 + 1, "small digits are 4 x 5");
static_assert(sizeof(kSpeed) == 2 * 5 * 5 + 1, "speed glyphs are 5 x 5");
static_assert(sizeof(kLetter) == 7 * 3 * 4 + 1, "letters are 3 x 4");
static_assert(sizeof(kSlashPicture) == 4 * 4 + 1, "the slash is 4 x 4");
static_assert(sizeof(kBig) == 11 * 8 * 9 + 1, "big digits are 8 x 9");
}  // namespace

const GlyphSet kSmallDigits = {4, 5, 13, kSmall};
const GlyphSet kSpeedGlyphs = {5, 5, 2, kSpeed};
const GlyphSet kLetters = {3, 4, 7, kLetter};
const GlyphSet kSlash = {4, 4, 1, kSlashPicture};
const GlyphSet kBigDigits = {8, 9, 11, kBig};

bool GlyphPixelOn(const GlyphSet& set, uint8_t index, uint8_t column, uint8_t row) {
  if (index >= set.count || column >= set.width || row >= set.height) return false;
  const unsigned size = static_cast<unsigned>(set.width) * set.height;
  return set.pixels[index * size + row * set.width + column] == '#';
}
